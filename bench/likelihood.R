# factor_loglik() on N = 1000 observations of a one-factor model: its time
# with scores against mvtnorm's log-likelihoods and scores for the implied
# covariance (lpmvnorm/slpmvnorm for censored data, ldpmvnorm/sldpmvnorm for
# mixed data), the accuracy of both against a high-order reference; its cost
# per observation against getprobab() on a grid built beforehand; the
# default tolerance against a fixed order on easy data, and its time and
# error on strongly loaded data; two threads against one; and N = 1e4 rows
# under two factors against slpmvnorm.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("likelihood")
n_obs <- 1000
reference_order <- 200

# ---- the peer -------------------------------------------------------------------

mvtnorm_source <- load_current_mvtnorm()
mvtnorm_version <- as.character(utils::packageVersion("mvtnorm"))

# ---- models and data ------------------------------------------------------------

# One standard normal factor; coordinate i has its own mu, sd and loading.
likelihood_model <- function(n, seed = 3) {
  set.seed(seed)
  list(n = n, mu = stats::runif(n, -0.5, 0.5), sd = stats::runif(n, 0.5, 1),
       loadings = matrix(stats::runif(n, 0.4, 0.9)))
}

# N observations; each value censored to the interval between the cut points
# that holds it, except the coordinates in `exact`, observed exactly.
likelihood_data <- function(m, exact = integer(), cuts = c(-Inf, -1, 0, 1, Inf)) {
  y <- outer(rep(1, n_obs), m$mu) + outer(stats::rnorm(n_obs), m$loadings[, 1]) +
    sweep(matrix(stats::rnorm(n_obs * m$n), n_obs), 2, m$sd, `*`)
  k <- findInterval(y, cuts)
  lower <- matrix(cuts[k], n_obs); upper <- matrix(cuts[k + 1], n_obs)
  lower[, exact] <- upper[, exact] <- y[, exact]
  list(lower = lower, upper = upper, y = y, exact = exact)
}

qm_loglik <- function(m, d, order, score = TRUE, threads = 1) {
  factor_loglik(d$lower, d$upper, m$mu, m$sd, m$loadings, order = order, score = score,
                threads = threads)
}
method_of <- function(order) {
  if (is.null(order)) "factor_loglik(score = TRUE), tol = 1e-8"
  else sprintf("factor_loglik(order = %d, score = TRUE)", order)
}

# mvtnorm on the implied covariance L L' + diag(sd^2), one column per
# observation; exact coordinates go first, as ldpmvnorm() expects.
mvtnorm_loglik <- function(m, d, M) {
  sigma <- m$loadings %*% t(m$loadings) + diag(m$sd^2)
  mean <- matrix(m$mu, m$n, n_obs)
  chol_of <- function(s) {
    mvtnorm::ltMatrices(t(chol(s))[lower.tri(s, diag = TRUE)], diag = TRUE, byrow = FALSE)
  }
  if (!length(d$exact)) {
    r <- mvtnorm::slpmvnorm(t(d$lower), t(d$upper), mean = mean, chol = chol_of(sigma),
                            M = M, seed = 1)
    return(r$logLik)
  }
  order_ <- c(d$exact, setdiff(seq_len(m$n), d$exact))
  censored <- setdiff(seq_len(m$n), d$exact)
  r <- mvtnorm::sldpmvnorm(obs = t(d$y[, d$exact, drop = FALSE]),
                           lower = t(d$lower[, censored, drop = FALSE]),
                           upper = t(d$upper[, censored, drop = FALSE]),
                           mean = mean[order_, ], chol = chol_of(sigma[order_, order_]),
                           M = M, seed = 1)
  r$logLik
}

# ---- against mvtnorm ------------------------------------------------------------

# Sample sizes of the quasi-Monte Carlo rule; its cost grows with n^2 M.
peer_M <- list(`10` = c(100, 1000), `50` = 100)
peer_cases <- expand.grid(n = c(10, 50), data = c("censored", "mixed"),
                          stringsAsFactors = FALSE)
peer_rows <- do.call(rbind, lapply(seq_len(nrow(peer_cases)), function(k) {
  n <- peer_cases$n[k]; kind <- peer_cases$data[k]
  say("against mvtnorm: n = ", n, ", ", kind)
  m <- likelihood_model(n)
  set.seed(n)
  d <- likelihood_data(m, exact = if (kind == "mixed") seq_len(n / 2) else integer())
  ref <- sum(qm_loglik(m, d, reference_order, score = FALSE))
  ours <- do.call(rbind, lapply(list(10, 20, NULL), function(order) {
    data.frame(method = method_of(order),
               time = time_fast(function() qm_loglik(m, d, order), min_time = 0.5),
               loglik = sum(qm_loglik(m, d, order)))
  }))
  peer_name <- if (kind == "mixed") "sldpmvnorm" else "slpmvnorm"
  theirs <- do.call(rbind, lapply(peer_M[[as.character(n)]], function(M) {
    t <- time_slow(function() mvtnorm_loglik(m, d, M), reps = 1)
    data.frame(method = sprintf("mvtnorm::%s(M = %d)", peer_name, M), time = as.numeric(t),
               loglik = sum(attr(t, "values")[[1]]))
  }))
  rows <- rbind(ours, theirs)
  cbind(n = n, data = kind, rows, error = abs(rows$loglik - ref), reference = ref)
}))

# The ratio: the most accurate mvtnorm run against factor_loglik() at its
# default tolerance; and that default against a fixed order 20 on the same
# (easy: sd / loading >= 0.5) data.
peer_ratios <- do.call(rbind, lapply(split(peer_rows, list(peer_rows$n, peer_rows$data)), function(r) {
  peer <- r[grepl("^mvtnorm", r$method), ]
  best <- peer[which.min(peer$error), ]
  ours <- r[r$method == method_of(NULL), ]
  fixed <- r[r$method == method_of(20), ]
  data.frame(n = r$n[1], data = r$data[1], peer = best$method, ratio = best$time / ours$time,
             peer_error = best$error, our_error = ours$error,
             default_over_20 = ours$time / fixed$time)
}))

# ---- strongly loaded data ---------------------------------------------------------

# Binary (probit-type) data: six coordinates, each censored to one side of
# 0, under one or two factors with sd / loading `ratio`; 100 rows, against
# nested integrate() split at the edges of each row's integrand (the test
# helper's reference).
say("strongly loaded")
source(file.path(bench_dir, "..", "tests", "testthat", "helper-reference.R"))
strong_rows <- do.call(rbind, lapply(c(1, 2), function(q) {
  do.call(rbind, lapply(c(0.3, 0.1, 0.03), function(ratio) {
    m <- binary_rows(ratio, q)
    set.seed(round(100 * ratio) + q)
    rows <- if (q == 1) 100 else 6
    above <- matrix(stats::runif(rows * 6) < 0.5, rows)
    m$lower <- ifelse(above, 0, -Inf)
    m$upper <- ifelse(above, Inf, 0)
    reference <- integrate_rows_at_edges(m)
    fit <- function(order) {
      t <- time_slow(function() suppressWarnings(
        factor_loglik(m$lower, m$upper, m$mu, m$sd, m$loadings, order = order, threads = 1)),
        reps = 3)
      ll <- attr(t, "values")[[1]]
      data.frame(q = q, ratio = ratio, rows = rows, method = method_of(order),
                 time = stats::median(as.numeric(t)) / rows,
                 error = max(abs(c(ll) - reference)),
                 estimate = max(attr(ll, "error")))
    }
    rbind(fit(20), fit(NULL))
  }))
}))

# ---- per observation against the chain on a prebuilt grid -----------------------

say("per observation")
chain_model <- likelihood_model(10)
set.seed(10)
chain_data <- likelihood_data(chain_model)
first <- list(lower = chain_data$lower[1, ], upper = chain_data$upper[1, ])
chain_grid <- adaptive_grid(20, first$lower, first$upper, chain_model$mu, chain_model$sd,
                            chain_model$loadings)
per_observation <- list(
  ours = time_fast(function() qm_loglik(chain_model, chain_data, 20, score = FALSE)) / n_obs,
  chain = time_fast(function() getprobab(chain_model$mu, chain_model$sd, first$lower,
                                         first$upper, chain_model$loadings, chain_grid)),
  ours_score = time_fast(function() qm_loglik(chain_model, chain_data, 20)) / n_obs)
per_observation$ratio <- per_observation$ours / per_observation$chain

# ---- threads --------------------------------------------------------------------

say("threads")
thread_model <- likelihood_model(50)
set.seed(50)
thread_data <- likelihood_data(thread_model)
thread_times <- vapply(c(1, 2), function(threads) {
  time_fast(function() qm_loglik(thread_model, thread_data, 20, threads = threads),
            min_time = 1)
}, numeric(1))
thread_speedup <- thread_times[1] / thread_times[2]
stopifnot(identical(qm_loglik(thread_model, thread_data, 20, threads = 1),
                    qm_loglik(thread_model, thread_data, 20, threads = 2)))

# ---- two factors -----------------------------------------------------------------

# N = 1e4 rows of ten coordinates under two standard normal factors, each
# coordinate with its own mu, sd and pair of loadings, every value censored
# to the interval between the cut points that holds it; factor_loglik() with
# scores at its default tolerance against slpmvnorm(M = 100) on the implied
# covariance, one thread each, in the same run. The errors are those of the
# sums against factor_loglik() at order 60.
say("two factors")
two_factor_rows <- local({
  N <- 1e4; n <- 10
  set.seed(28)
  m <- list(n = n, mu = stats::runif(n, -0.5, 0.5), sd = stats::runif(n, 0.5, 1),
            loadings = cbind(stats::runif(n, 0.4, 0.9), stats::runif(n, -0.5, 0.5)))
  y <- outer(rep(1, N), m$mu) + matrix(stats::rnorm(2 * N), N) %*% t(m$loadings) +
    sweep(matrix(stats::rnorm(N * n), N), 2, m$sd, `*`)
  cuts <- c(-Inf, -1, 0, 1, Inf)
  k <- findInterval(y, cuts)
  lower <- matrix(cuts[k], N); upper <- matrix(cuts[k + 1], N)
  ours <- function(order = NULL, score = TRUE) {
    factor_loglik(lower, upper, m$mu, m$sd, m$loadings, order = order, score = score,
                  threads = 1)
  }
  reference <- sum(ours(60, score = FALSE))
  t_ours <- time_slow(ours, reps = 3)
  sigma <- m$loadings %*% t(m$loadings) + diag(m$sd^2)
  root <- mvtnorm::ltMatrices(t(chol(sigma))[lower.tri(sigma, diag = TRUE)], diag = TRUE,
                              byrow = FALSE)
  t_peer <- time_slow(function() {
    mvtnorm::slpmvnorm(t(lower), t(upper), mean = matrix(m$mu, n, N), chol = root, M = 100,
                       seed = 1)
  }, reps = 1)
  list(N = N, n = n, t_ours = as.numeric(t_ours), t_peer = as.numeric(t_peer),
       e_ours = abs(sum(attr(t_ours, "values")[[1]]) - reference),
       e_peer = abs(sum(attr(t_peer, "values")[[1]]$logLik) - reference),
       ratio = as.numeric(t_peer) / as.numeric(t_ours))
})

# ---- output ---------------------------------------------------------------------

likelihood_results <- list(peers = peer_rows, ratios = peer_ratios, strong = strong_rows,
                           per_observation = per_observation, threads = thread_times,
                           thread_speedup = thread_speedup, two_factor = two_factor_rows,
                           mvtnorm = mvtnorm_version)
section <- c(
  "## L. Log-likelihoods and scores of many observations", "",
  sprintf(paste("`factor_loglik()` on N = %d observations of a one-factor model (standard",
                "normal factor, mu, sd and loading of each coordinate its own), each value",
                "censored to the interval between the cut points -1, 0, 1 that holds it",
                "(*censored*), or with the first half of the coordinates observed exactly",
                "(*mixed*). The peer is mvtnorm %s (%s) on the implied covariance",
                "L L' + diag(sd^2), with scores: `slpmvnorm()` for censored data,",
                "`sldpmvnorm()` for mixed data; mvtnorm older than 1.2 lacks them, so the",
                "script then installs the current one once into `mvtnorm-lib` of its output",
                "directory and loads it from there. *error* is the distance of the",
                "log-likelihood sum from that of `factor_loglik()` at order %d. One thread",
                "for both; times are medians (bench::mark), mvtnorm's one run. mvtnorm's",
                "randomised quasi-Monte Carlo error shrinks slowly with M and grows with n;",
                "its cost grows with n^2 M, so n = 50 gets M = 100 only."),
          n_obs, mvtnorm_version,
          if (mvtnorm_source == "installed") "installed" else "from the benchmark's library",
          reference_order), "",
  md_table(data.frame(n = peer_rows$n, data = peer_rows$data, method = peer_rows$method,
                      time = fmt_time(peer_rows$time), error = fmt_err(peer_rows$error),
                      check.names = FALSE)),
  "Ratio: the most accurate mvtnorm run against `factor_loglik(score = TRUE)` at its",
  "default `tol = 1e-8` (target >= 100x at n = 10, mixed), whose error is orders of",
  "magnitude smaller; and that default against a fixed `order = 20` on these easy data",
  "(sd / loading >= 0.5; target <= 2x).", "",
  md_table(data.frame(n = peer_ratios$n, data = peer_ratios$data, peer = peer_ratios$peer,
                      `mvtnorm error` = fmt_err(peer_ratios$peer_error),
                      `factor_loglik error` = fmt_err(peer_ratios$our_error),
                      ratio = fmt_ratio(peer_ratios$ratio),
                      `default / order 20` = sprintf("%.2fx", peer_ratios$default_over_20),
                      check.names = FALSE)),
  "### L.1b Strongly loaded data", "",
  paste("Binary data: six coordinates, each censored to one side of 0 at random, under one",
        "factor (100 rows) or two (6 rows) with sd / loading as given; *error* is the largest",
        "error of a row's log-likelihood against nested integrate() split at the edges of",
        "its integrand, *estimate* the largest estimated error; *time* per row, median of 3."),
  "",
  md_table(data.frame(factors = strong_rows$q, `sd / loading` = strong_rows$ratio,
                      method = strong_rows$method, `time per row` = fmt_time(strong_rows$time),
                      error = fmt_err(strong_rows$error),
                      estimate = fmt_err(strong_rows$estimate), check.names = FALSE)),
  "### L.2 Per observation against the chain on a prebuilt grid", "",
  sprintf(paste("Censored data, n = 10, order 20, one thread: `factor_loglik()` on %d",
                "observations, each with its own adaptive grid, divided by %d, against",
                "`getprobab()` for one observation on its adaptive grid built beforehand by",
                "`adaptive_grid()`."), n_obs, n_obs), "",
  md_table(data.frame(
    call = c("factor_loglik(), per observation", "factor_loglik(score = TRUE), per observation",
             "getprobab() on a prebuilt grid"),
    time = fmt_time(c(per_observation$ours, per_observation$ours_score, per_observation$chain)),
    check.names = FALSE)),
  sprintf("`factor_loglik()` per observation takes %.2fx the chain (target <= 2x), its grid included.",
          per_observation$ratio), "",
  "### L.3 Threads", "",
  sprintf(paste("`factor_loglik(score = TRUE)`, N = %d, n = 50, censored data, order 20:",
                "%s on one thread, %s on two, a speed-up of %.2fx (%d cores here; the",
                "speed-up needs a second core that is idle, and the results are identical)."),
          n_obs, fmt_time(thread_times[1]), fmt_time(thread_times[2]), thread_speedup,
          parallel::detectCores()), "",
  "### L.4 Two factors", "",
  with(two_factor_rows, sprintf(paste(
    "N = %d rows of n = %d coordinates under two standard normal factors (mu, sd and both",
    "loadings of each coordinate its own), every value censored to the interval between the",
    "cut points -1, 0, 1 that holds it; one thread each, in one run. *error* is the distance",
    "of the log-likelihood sum from `factor_loglik()` at order 60."), N, n)), "",
  md_table(data.frame(
    method = c("factor_loglik(score = TRUE), tol = 1e-8", "mvtnorm::slpmvnorm(M = 100)"),
    time = fmt_time(c(two_factor_rows$t_ours, two_factor_rows$t_peer)),
    error = fmt_err(c(two_factor_rows$e_ours, two_factor_rows$e_peer)),
    check.names = FALSE)),
  sprintf("`slpmvnorm(M = 100)` takes %s the time of `factor_loglik()` (target >= 10x).",
          fmt_ratio(two_factor_rows$ratio)), "")
save_case("likelihood", likelihood_results, section)
