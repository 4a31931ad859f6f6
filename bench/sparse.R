# Three to ten factors: the default (dimension-adaptive sparse grids) against
# the tensor grids of order 20, 16 and 10 (each with the grid of half its
# order for its error, as the ladder took them), in time, evaluations, the
# estimated and the true error, at tol 1e-8 and 1e-6; pmvnorm() on the
# implied covariance; factor_loglik() with scores over four factors; and a
# randomised Sobol' rule around the mode, the candidate for many factors.
# The reference of three to six factors is the default at tol 1e-12 with ten
# times the budget (the order-20 grid over three and four factors agrees
# with it to the digits shown); over seven to ten it is pmvnorm() for the
# probability.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("sparse")

# n coordinates over q factors, loadings of different sizes (a fifth
# negative), sd / loading between 0.5 and 1, every kind of bound.
many_factor_model <- function(q, n = 8) {
  k <- seq_len(n * q)
  loadings <- matrix((0.3 + 0.7 * abs(sin(1.7 * k))) * ifelse(k %% 5 == 2, -1, 1), n, q)
  list(lower = rep_len(c(-Inf, -0.5, 0.2, -Inf, -1, 0, -0.3, -Inf), n),
       upper = rep_len(c(0.8, Inf, 1.5, 0.3, 1, Inf, 2, 1), n),
       mu = 0.3 * sin(2.3 * seq_len(n)),
       sd = sqrt(rowSums(loadings^2)) * seq(0.5, 1, length.out = n), loadings = loadings)
}

fit <- function(m, ...) suppressWarnings(do.call(truncated_moments, c(m, list(...))))
# The largest error of the probability (relative), the means and the
# covariance (in truncated sd), and the estimate in the same units.
relative_error <- function(a, ref) {
  scale <- sqrt(diag(ref$cov))
  max(abs(expm1(a$log_prob - ref$log_prob)), abs(a$mean - ref$mean) / scale,
      abs(a$cov - ref$cov) / outer(scale, scale))
}
relative_estimate <- function(a) {
  scale <- sqrt(diag(a$cov))
  max(a$error$prob / a$prob, a$error$mean / scale, a$error$cov / outer(scale, scale))
}

# the default at tol 1e-12 with ten times the default budget
reference_fit <- function(m) {
  old <- options(quadmom.max_evaluations = 2e7)
  on.exit(options(old))
  fit(m, tol = 1e-12)
}

rows <- list()
references <- list()
for (q in 3:6) {
  say("q = ", q)
  m <- many_factor_model(q)
  calls <- list(`default, tol 1e-8` = list(), `default, tol 1e-6` = list(tol = 1e-6),
                `order 10` = list(order = 10))
  if (q <= 5) calls <- c(list(`order 20 (the ladder's grids)` = list(order = 20)), calls)
  # the tensor grids as candidates: order 12, and order 16 pruned by the
  # products of its weights to the tenth of its points of largest weight
  if (q == 5) {
    calls <- c(calls, list(`order 16` = list(order = 16), `order 12` = list(order = 12),
                           `order 16, prune = 0.9` = list(order = 16, prune = 0.9)))
  }
  if (q >= 5) calls <- c(calls, list(`one thread, tol 1e-8` = list(threads = 1)))
  results <- lapply(calls, function(args) {
    reps <- if (q >= 5 && identical(args$order, 20)) 1 else 3
    warned <- FALSE
    t <- time_slow(function() withCallingHandlers(
      do.call(truncated_moments, c(m, args)),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }), reps = reps)
    list(time = as.numeric(t), value = attr(t, "values")[[1]], warned = warned)
  })
  ref <- references[[q]] <- reference_fit(m)
  for (name in names(results)) {
    v <- results[[name]]$value
    rows[[length(rows) + 1]] <- data.frame(
      q = q, method = name, time = results[[name]]$time, evaluations = v$evaluations,
      estimate = relative_estimate(v), error = relative_error(v, ref),
      warned = results[[name]]$warned)
  }
}
sparse_rows <- do.call(rbind, rows)

# the probability alone against pmvnorm() on the implied covariance
say("pmvnorm")
peer_rows <- do.call(rbind, lapply(3:6, function(q) {
  m <- many_factor_model(q)
  sigma <- m$loadings %*% t(m$loadings) + diag(m$sd^2)
  ours <- time_slow(function() fit(m, moments = FALSE))
  ref <- references[[q]]
  peer <- function(algorithm) {
    t <- time_slow(function() mvtnorm::pmvnorm(m$lower, m$upper, m$mu, sigma = sigma,
                                               algorithm = algorithm))
    c(time = as.numeric(t), error = abs(c(attr(t, "values")[[1]]) / ref$prob - 1))
  }
  default <- peer(mvtnorm::GenzBretz())
  tight <- peer(mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-6 * ref$prob))
  data.frame(q = q, ours = as.numeric(ours),
             ours_error = abs(attr(ours, "values")[[1]]$prob / ref$prob - 1),
             default_time = default[["time"]], default_error = default[["error"]],
             tight_time = tight[["time"]], tight_error = tight[["error"]])
}))

# factor_loglik() with scores, N = 1000 rows, four factors, ten coordinates
say("factor_loglik")
n_rows <- 1000
m <- many_factor_model(4, n = 10)
set.seed(4)
y <- outer(rep(1, n_rows), m$mu) + matrix(rnorm(n_rows * 4), n_rows) %*% t(m$loadings) +
  sweep(matrix(rnorm(n_rows * 10), n_rows), 2, m$sd, `*`)
cuts <- c(-Inf, -1, 0, 1, Inf)
k <- findInterval(y, cuts)
lower <- matrix(cuts[k], n_rows)
upper <- matrix(cuts[k + 1], n_rows)
loglik_time <- time_slow(function() {
  suppressWarnings(factor_loglik(lower, upper, m$mu, m$sd, m$loadings, score = TRUE))
}, reps = 1)

# seven to ten factors on the default path: time, evaluations, estimate and
# the error of the probability against pmvnorm() at its tightest
say("many factors")
many_rows <- do.call(rbind, lapply(c(7, 8, 10), function(q) {
  m <- many_factor_model(q)
  sigma <- m$loadings %*% t(m$loadings) + diag(m$sd^2)
  warned <- FALSE
  t <- time_slow(function() withCallingHandlers(do.call(truncated_moments, m), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  }), reps = 1)
  v <- attr(t, "values")[[1]]
  ref <- mvtnorm::pmvnorm(m$lower, m$upper, m$mu, sigma = sigma,
                          algorithm = mvtnorm::GenzBretz(maxpts = 5e6, abseps = 1e-11))
  data.frame(q = q, time = as.numeric(t), evaluations = v$evaluations,
             estimate = v$error$prob / v$prob, error = abs(v$prob / c(ref) - 1),
             peer_error = attr(ref, "error") / c(ref), warned = warned)
}))

# The candidate for many factors: importance sampling from the normal at the
# mode with the curvature there (the sparse grids' own centre and scale), on
# 8 digitally shifted Sobol' sequences of N points, the error from their
# spread. Written in R on the model's own terms; its time is R's, its error
# the point.
say("Sobol' around the mode")
sobol_probability <- function(m, points, shifts = 8) {
  q <- ncol(m$loadings)
  slopes <- m$loadings / m$sd
  a <- (m$lower - m$mu) / m$sd
  b <- (m$upper - m$mu) / m$sd
  log_terms <- function(u) colSums(log(pnorm(b - slopes %*% u) - pnorm(a - slopes %*% u)))
  log_integrand <- function(u) log_terms(matrix(u)) - sum(u^2) / 2
  mode <- optim(rep(0, q), log_integrand, method = "BFGS",
                control = list(fnscale = -1, reltol = 1e-14))$par
  root <- t(chol(solve(-optimHess(mode, log_integrand))))
  estimates <- vapply(seq_len(shifts), function(seed) {
    z <- t(qnorm(qrng::sobol(points, q, randomize = "digital.shift", seed = seed)))
    u <- mode + root %*% z
    mean(exp(log_terms(u) - colSums(u^2) / 2 + colSums(z^2) / 2 + sum(log(diag(root)))))
  }, numeric(1))
  c(prob = mean(estimates), se = sd(estimates) / sqrt(shifts))
}
sobol_rows <- do.call(rbind, lapply(c(5, 8), function(q) {
  m <- many_factor_model(q)
  ours <- fit(m, moments = FALSE)
  do.call(rbind, lapply(c(2^12, 2^16), function(points) {
    t <- time_slow(function() sobol_probability(m, points), reps = 1)
    s <- attr(t, "values")[[1]]
    data.frame(q = q, points = 8 * points, time = as.numeric(t),
               relative_se = s[["se"]] / s[["prob"]],
               error = abs(s[["prob"]] / ours$prob - 1),
               sparse_estimate = ours$error$prob / ours$prob,
               sparse_evaluations = ours$evaluations)
  }))
}))

sparse_results <- list(sparse = sparse_rows, peers = peer_rows, loglik_time = loglik_time,
                       many = many_rows, sobol = sobol_rows)
ladder_ratio <- function(q, name) {
  r <- sparse_rows[sparse_rows$q == q, ]
  r$time[r$method == "order 20 (the ladder's grids)"] / r$time[r$method == name]
}
# the ratios that run.R reports as targets, measured in this run
default_rows <- sparse_rows[grepl("^default", sparse_rows$method), ]
sparse_results$targets <- with(sparse_rows, list(
  five_vs_order16 = time[q == 5 & method == "order 16"] /
    time[q == 5 & method == "default, tol 1e-8"],
  six = sparse_rows[q == 6 & method == "default, tol 1e-8", ],
  six_one_thread = time[q == 6 & method == "one thread, tol 1e-8"],
  many = many_rows,
  over = default_rows$estimate / default_rows$error,
  covered = default_rows$estimate >= default_rows$error))
section <- c(
  "## S. Three to ten factors", "",
  paste("n = 8 coordinates, loadings of different sizes (a fifth negative), sd / loading",
        "from 0.5 to 1, every kind of bound. *error* is the largest error of the",
        "probability (relative), of the means and of the covariance (in truncated sd)",
        "against the default at tol 1e-12 with ten times the budget; *estimate* the",
        "estimate in the same units; *warned* whether the call warned that tol was",
        "not reached. Times are medians of 3 runs (one for order 20 over five factors),",
        "on the default two threads but for the default on one (*one thread*)."), "",
  md_table(data.frame(factors = sparse_rows$q, method = sparse_rows$method,
                      time = fmt_time(sparse_rows$time),
                      evaluations = format(sparse_rows$evaluations, big.mark = ","),
                      estimate = fmt_err(sparse_rows$estimate),
                      error = fmt_err(sparse_rows$error),
                      `estimate / error` = sprintf("%.3g", sparse_rows$estimate / sparse_rows$error),
                      warned = sparse_rows$warned, check.names = FALSE)),
  sprintf(paste("Five factors: the default at tol 1e-8 takes 1/%.1f of the time of the",
                "order-20 grids that the ladder took, and at tol 1e-6 1/%.0f of it;",
                "the tensor grid of order 16 takes %.2fx the default's time at tol 1e-8",
                "(the target was 20x)."),
          ladder_ratio(5, "default, tol 1e-8"), ladder_ratio(5, "default, tol 1e-6"),
          sparse_results$targets$five_vs_order16),
  with(sparse_rows[sparse_rows$q == 5, ], sprintf(paste(
    "Of the tensor grids as candidates, order 12 reaches an error of %s in %s (%s",
    "evaluations), and order 16 pruned to the tenth of its points of largest weight an error",
    "of %s in %s: the integrand is far from the normal at its mode, and the points of small",
    "weight carry much of it, so that pruning by the weights loses more than a lower order."),
    fmt_err(error[method == "order 12"]), fmt_time(time[method == "order 12"]),
    format(evaluations[method == "order 12"], big.mark = ","),
    fmt_err(error[method == "order 16, prune = 0.9"]),
    fmt_time(time[method == "order 16, prune = 0.9"]))), "",
  "### S.2 Against pmvnorm()", "",
  "The probability alone, against pmvnorm() on the implied covariance: GenzBretz() as it is, and with abseps 1e-6 of the probability.", "",
  md_table(data.frame(factors = peer_rows$q, `default time` = fmt_time(peer_rows$ours),
                      `default error` = fmt_err(peer_rows$ours_error),
                      `GenzBretz() time` = fmt_time(peer_rows$default_time),
                      `GenzBretz() error` = fmt_err(peer_rows$default_error),
                      `abseps 1e-6 time` = fmt_time(peer_rows$tight_time),
                      `abseps 1e-6 error` = fmt_err(peer_rows$tight_error),
                      check.names = FALSE)),
  "### S.3 Seven to ten factors", "",
  paste("The default (tol 1e-8, moments) over seven to ten factors, eight coordinates:",
        "time, evaluations, the estimated relative error of the probability and its",
        "error against pmvnorm() (GenzBretz, abseps 1e-11, whose own estimate is",
        "given), and whether the call warned."), "",
  md_table(data.frame(factors = many_rows$q, time = fmt_time(many_rows$time),
                      evaluations = format(many_rows$evaluations, big.mark = ","),
                      estimate = fmt_err(many_rows$estimate), error = fmt_err(many_rows$error),
                      `pmvnorm's estimate` = fmt_err(many_rows$peer_error),
                      warned = many_rows$warned, check.names = FALSE)),
  "### S.4 factor_loglik()", "",
  sprintf(paste("`factor_loglik(score = TRUE)` on %d rows of censored data, four factors,",
                "ten coordinates, one thread: %s per log-likelihood with its score."),
          n_rows, fmt_time(as.numeric(loglik_time))), "",
  "### S.5 A randomised Sobol' rule around the mode", "",
  paste("The candidate rule for many factors, measured against the sparse grids: importance",
        "sampling from the normal at the mode with the curvature there, on 8 digitally",
        "shifted Sobol' sequences (qrng), the error of the probability against the default",
        "and the standard error from the 8 shifts; beside it the default's own estimate",
        "and evaluations (probability only, tol 1e-8). Written in R: its time is not",
        "comparable, its error is."), "",
  md_table(data.frame(factors = sobol_rows$q,
                      points = format(sobol_rows$points, big.mark = ","),
                      `standard error` = fmt_err(sobol_rows$relative_se),
                      error = fmt_err(sobol_rows$error),
                      `sparse estimate` = fmt_err(sobol_rows$sparse_estimate),
                      `sparse evaluations` = format(sobol_rows$sparse_evaluations, big.mark = ","),
                      check.names = FALSE)), "")
save_case("sparse", sparse_results, section)
