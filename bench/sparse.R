# Three to six factors: the default (dimension-adaptive sparse grids) against
# the tensor grids of order 20 and 10 (each with the grid of half its order
# for its error, as the ladder took them), in time, evaluations and error
# against the order-20 grid, at tol 1e-8 and 1e-6; pmvnorm() on the
# implied covariance; and factor_loglik() with scores over four factors.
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
relative_error <- function(a, ref) {
  scale <- sqrt(diag(ref$cov))
  max(abs(expm1(a$log_prob - ref$log_prob)), abs(a$mean - ref$mean) / scale)
}

rows <- list()
for (q in 3:6) {
  say("q = ", q)
  m <- many_factor_model(q)
  calls <- list(`default, tol 1e-8` = list(), `default, tol 1e-6` = list(tol = 1e-6),
                `order 10` = list(order = 10))
  if (q <= 5) calls <- c(list(`order 20 (the ladder's grids)` = list(order = 20)), calls)
  if (q == 5) calls <- c(calls, list(`order 16` = list(order = 16)))
  results <- lapply(calls, function(args) {
    reps <- if (q >= 5 && identical(args$order, 20)) 1 else 3
    t <- time_slow(function() do.call(fit, c(list(m), args)), reps = reps)
    list(time = as.numeric(t), value = attr(t, "values")[[1]])
  })
  ref <- if (q <= 5) results[[1]]$value else results[["order 10"]]$value
  for (name in names(results)) {
    v <- results[[name]]$value
    rows[[length(rows) + 1]] <- data.frame(
      q = q, method = name, time = results[[name]]$time, evaluations = v$evaluations,
      estimate = v$error$prob / v$prob, error = relative_error(v, ref))
  }
}
sparse_rows <- do.call(rbind, rows)

# the probability alone against pmvnorm() on the implied covariance
say("pmvnorm")
peer_rows <- do.call(rbind, lapply(3:6, function(q) {
  m <- many_factor_model(q)
  sigma <- m$loadings %*% t(m$loadings) + diag(m$sd^2)
  ours <- time_slow(function() fit(m, moments = FALSE))
  ref <- if (q <= 5) fit(m, order = 20, moments = FALSE) else attr(ours, "values")[[1]]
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

sparse_results <- list(sparse = sparse_rows, peers = peer_rows, loglik_time = loglik_time,
                       many = many_rows)
ladder_ratio <- function(q, name) {
  r <- sparse_rows[sparse_rows$q == q, ]
  r$time[r$method == "order 20 (the ladder's grids)"] / r$time[r$method == name]
}
section <- c(
  "## S. Three to six factors", "",
  paste("n = 8 coordinates, loadings of different sizes (a fifth negative), sd / loading",
        "from 0.5 to 1, every kind of bound. *error* is the largest error of the",
        "probability (relative) and of the means (in truncated sd) against the grid of",
        "order 20 (against order 10 with six factors), *estimate* the estimated relative",
        "error; times are medians of 3 runs (one for order 20 over five factors)."), "",
  md_table(data.frame(factors = sparse_rows$q, method = sparse_rows$method,
                      time = fmt_time(sparse_rows$time),
                      evaluations = format(sparse_rows$evaluations, big.mark = ","),
                      estimate = fmt_err(sparse_rows$estimate),
                      error = fmt_err(sparse_rows$error), check.names = FALSE)),
  sprintf(paste("Five factors: the default at tol 1e-8 takes 1/%.1f of the time of the",
                "order-20 grids that the ladder took, and at tol 1e-6 1/%.0f of it;",
                "against the tensor grid of order 16, %.2fx its time at tol 1e-8 (the",
                "target was 1/20)."),
          ladder_ratio(5, "default, tol 1e-8"), ladder_ratio(5, "default, tol 1e-6"),
          1 / ladder_ratio(5, "default, tol 1e-8") * ladder_ratio(5, "order 16")), "",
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
          n_rows, fmt_time(as.numeric(loglik_time))), "")
save_case("sparse", sparse_results, section)
