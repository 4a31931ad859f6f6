# factor_fit() on N = 1000 observations of eight coordinates under one
# factor, 30% of the values censored below a detection limit: its time, and
# the same maximisation (same parameters, same start, BFGS with analytic
# scores) written with mvtnorm's lpmvnorm() family on the implied covariance,
# the rows split by their pattern of censored coordinates as mvtnorm needs.
# Both estimates are measured against factor_fit() at tol = 1e-11.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("fit")
mvtnorm_source <- load_current_mvtnorm()
mvtnorm_version <- as.character(utils::packageVersion("mvtnorm"))

# ---- data -----------------------------------------------------------------------

n_obs <- 1000
n <- 8
set.seed(21)
truth <- list(mu = stats::runif(n, -0.5, 0.5), loadings = stats::runif(n, 0.5, 1.2),
              sd = stats::runif(n, 0.4, 0.9))
y <- outer(rep(1, n_obs), truth$mu) + outer(stats::rnorm(n_obs), truth$loadings) +
  sweep(matrix(stats::rnorm(n_obs * n), n_obs), 2, truth$sd, `*`)
limit <- unname(stats::quantile(y, 0.3))
lower <- ifelse(y < limit, -Inf, y)
upper <- pmax(y, limit)
# both start from the same values: means of the data at the limit, loadings
# and standard deviations 0.5
start <- c(colMeans(pmax(y, limit)), rep(0.5, n), rep(0.5, n))

# ---- factor_fit() ---------------------------------------------------------------

ours <- function(se, tol = 1e-8) {
  t <- time_slow(function() factor_fit(lower, upper, se = se, start = start, tol = tol,
                                       threads = 1), reps = 1)
  list(time = as.numeric(t), fit = attr(t, "values")[[1]])
}
say("factor_fit")
reference <- ours("opg", tol = 1e-11)$fit
fit_hessian <- ours("hessian")
fit_opg <- ours("opg")

# ---- the same maximisation with mvtnorm -----------------------------------------

# The lower-triangular Cholesky factor as mvtnorm takes it.
as_lt <- function(root) {
  mvtnorm::ltMatrices(root[lower.tri(root, diag = TRUE)], diag = TRUE, byrow = FALSE)
}

# The derivative of the Cholesky factor C of sigma in the direction
# d_sigma: C Phi(C^-1 d_sigma C^-T), Phi the lower triangle with half its
# diagonal.
d_cholesky <- function(root, d_sigma) {
  inner <- forwardsolve(root, t(forwardsolve(root, d_sigma)))
  inner[upper.tri(inner)] <- 0
  diag(inner) <- diag(inner) / 2
  root %*% inner
}

# The rows of each pattern of censored coordinates, with the exact ones
# first, as ldpmvnorm() takes them.
patterns <- split(seq_len(n_obs), apply(is.infinite(lower), 1, paste, collapse = ""))

# Minus the log-likelihood with its gradient in (mu, loadings, log sd), from
# mvtnorm's log-likelihoods and scores for the mean and the Cholesky factor
# on each pattern's rows.
mvtnorm_objective <- function(theta, M) {
  mu <- theta[1:n]; loadings <- theta[n + 1:n]; sd <- exp(theta[2 * n + 1:n])
  sigma <- tcrossprod(loadings) + diag(sd^2)
  d_sigma <- c(lapply(1:n, function(i) {
    e <- replace(numeric(n), i, 1)
    outer(e, loadings) + outer(loadings, e)
  }), lapply(1:n, function(i) diag(replace(numeric(n), i, 2 * sd[i]^2))))
  value <- 0
  gradient <- numeric(3 * n)
  for (rows in patterns) {
    censored <- is.infinite(lower[rows[1], ])
    order_ <- c(which(!censored), which(censored))
    root <- t(chol(sigma[order_, order_]))
    obs <- t(y[rows, !censored, drop = FALSE])
    bounds <- function(b) t(b[rows, censored, drop = FALSE])
    s <- if (!any(censored)) {
      mvtnorm::sldmvnorm(obs = obs, mean = mu[order_], chol = as_lt(root))
    } else if (all(censored)) {
      mvtnorm::slpmvnorm(bounds(lower), bounds(upper), mean = mu[order_], chol = as_lt(root),
                         M = M, seed = 1)
    } else {
      mvtnorm::sldpmvnorm(obs = obs, lower = bounds(lower), upper = bounds(upper),
                          mean = mu[order_], chol = as_lt(root), M = M, seed = 1)
    }
    value <- value + sum(s$logLik)
    d_mean <- if (is.null(s$mean)) -s$obs else s$mean
    gradient[order_] <- gradient[order_] + rowSums(matrix(d_mean, n))
    d_root <- rowSums(as.array(s$chol), dims = 2)
    gradient[n + 1:(2 * n)] <- gradient[n + 1:(2 * n)] + vapply(d_sigma, function(d) {
      sum(d_root * d_cholesky(root, d[order_, order_]))
    }, numeric(1))
  }
  list(value = -value, gradient = -gradient)
}

mvtnorm_fit <- function(M) {
  last <- list(theta = NULL)
  at <- function(theta) {
    if (!identical(theta, last$theta)) last <<- c(list(theta = theta), mvtnorm_objective(theta, M))
    last
  }
  theta <- c(start[1:(2 * n)], log(start[2 * n + 1:n]))
  t <- system.time(o <- stats::optim(theta, function(t) at(t)$value, function(t) at(t)$gradient,
                                     method = "BFGS",
                                     control = list(fnscale = n_obs, maxit = 500,
                                                    reltol = 1e-10)))[["elapsed"]]
  list(time = t, estimate = c(o$par[1:(2 * n)], exp(o$par[2 * n + 1:n])),
       iterations = o$counts[["gradient"]], convergence = o$convergence)
}

# ---- accuracy and output --------------------------------------------------------

# The exact log-likelihood (factor_loglik() at tol = 1e-11) at an estimate.
exact_loglik <- function(estimate) {
  sum(factor_loglik(lower, upper, estimate[1:n], estimate[2 * n + 1:n], estimate[n + 1:n],
                    tol = 1e-11))
}
row_of <- function(method, time, estimate, iterations) {
  data.frame(method = method, time = time, iterations = iterations,
             estimate_error = max(abs(estimate - coef(reference))),
             loglik_shortfall = reference$loglik - exact_loglik(estimate))
}
rows <- rbind(
  row_of("factor_fit(), Hessian standard errors", fit_hessian$time, coef(fit_hessian$fit),
         fit_hessian$fit$convergence$iterations),
  row_of("factor_fit(se = \"opg\")", fit_opg$time, coef(fit_opg$fit),
         fit_opg$fit$convergence$iterations))
for (M in c(100, 1000)) {
  say("mvtnorm, M = ", M)
  peer <- mvtnorm_fit(M)
  rows <- rbind(rows, row_of(sprintf("optim() on mvtnorm::sld(p)mvnorm(M = %d)", M), peer$time,
                             peer$estimate, peer$iterations))
}
best_peer <- rows[grepl("mvtnorm", rows$method), ][which.min(rows$estimate_error[grepl("mvtnorm", rows$method)]), ]
ratio <- best_peer$time / rows$time[2]

section <- c(
  "## M. Fitting a censored factor model", "",
  sprintf(paste("`factor_fit()` on N = %d observations of %d coordinates under one factor,",
                "%.0f%% of the values censored below a detection limit (%d patterns of",
                "censored coordinates), against the same maximisation (same parameters",
                "mu, loadings and log sd, same start, `optim(method = \"BFGS\")`, analytic",
                "scores) on mvtnorm %s's `sldpmvnorm()`, `slpmvnorm()` and `sldmvnorm()`",
                "(%s), one call per pattern. *estimate error* is the largest distance of",
                "the estimates from `factor_fit(tol = 1e-11)`, *shortfall* how far the",
                "log-likelihood at them (by `factor_loglik(tol = 1e-11)`) lies below the",
                "maximum. One thread, one run each."),
          n_obs, n, 100 * mean(is.infinite(lower)), length(patterns), mvtnorm_version,
          if (mvtnorm_source == "installed") "installed" else "from the benchmark's library"),
  "",
  md_table(data.frame(method = rows$method, time = fmt_time(rows$time),
                      iterations = rows$iterations,
                      `estimate error` = fmt_err(rows$estimate_error),
                      shortfall = fmt_err(rows$loglik_shortfall), check.names = FALSE)),
  sprintf(paste("The most accurate mvtnorm fit (%s) takes %s, %s the time of",
                "`factor_fit(se = \"opg\")`, whose estimates are %s from the reference",
                "against mvtnorm's %s."),
          best_peer$method, fmt_time(best_peer$time), fmt_ratio(ratio),
          fmt_err(rows$estimate_error[2]), fmt_err(best_peer$estimate_error)), "")
save_case("fit", list(rows = rows, ratio = ratio, mvtnorm = mvtnorm_version), section)
