# The compiled path of truncated_moments() on one factor at order 20, with
# every coordinate's location, spread, loading and bounds its own: its time
# against the old chain (adaptive_grid() + getprobab() + getMeanVar()) from
# n = 10 to 10000, its probability pass against a bare loop of the same erfc
# calls, the fixed cost of a small call, and censored rectangles whose
# probability underflows.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("compiled core")
core_order <- 20

# ---- models and references ----------------------------------------------------

# One factor N(0.2, 1.3); coordinate i has its own mu, sd and loading, and
# bounds drawn in units of its marginal sd around its marginal mean, a third
# bounded below only, a third above only, a third on both sides. `spread`
# is the range of those distances.
varied_model <- function(n, spread = c(0.5, 1.5), seed = 7) {
  set.seed(seed)
  m <- list(n = n, mu = stats::runif(n, -0.5, 0.5), sd = stats::runif(n, 0.5, 1.5),
            loadings = matrix(stats::runif(n, 0.3, 0.9)), latent_mean = 0.2,
            latent_cov = matrix(1.3))
  centre <- drop(m$mu + m$loadings %*% m$latent_mean)
  scale <- sqrt(m$loadings[, 1]^2 * m$latent_cov[1] + m$sd^2)
  distance <- function() stats::runif(n, spread[1], spread[2]) * scale
  kind <- seq_len(n) %% 3
  m$lower <- ifelse(kind == 1, -Inf, centre - distance())
  m$upper <- ifelse(kind == 0, Inf, centre + distance())
  m
}

# Every coordinate above one detection limit; weak loadings, so that the
# probability of the rectangle underflows long before the factor explains it.
censored_model <- function(n, limit = 5.5, seed = 11) {
  set.seed(seed)
  list(n = n, mu = stats::runif(n, -0.3, 0.3), sd = stats::runif(n, 0.6, 1),
       loadings = matrix(stats::runif(n, 0.1, 0.3)), latent_mean = 0, latent_cov = matrix(1),
       lower = rep(limit, n), upper = rep(Inf, n))
}

# log P(a < Z < b) in plain R, a < b: the interval is mirrored to the lower
# tail and taken as log Phi(b) + log(1 - Phi(a) / Phi(b)).
log_interval <- function(a, b) {
  mirror <- a > 0
  low <- ifelse(mirror, -b, a)
  high <- ifelse(mirror, -a, b)
  log_high <- stats::pnorm(high, log.p = TRUE)
  log_high + log1p(-exp(stats::pnorm(low, log.p = TRUE) - log_high))
}

# The log integrand over the factor f, log phi(f) + sum_i log P_i(f), at each
# element of f.
log_integrand <- function(m, f) {
  s <- sqrt(m$latent_cov[1])
  means <- outer(m$mu, rep(1, length(f))) + outer(m$loadings[, 1], f)
  a <- (m$lower - means) / m$sd
  b <- (m$upper - means) / m$sd
  stats::dnorm(f, m$latent_mean, s, log = TRUE) +
    colSums(matrix(log_interval(a, b), m$n))
}

# The log probability of the rectangle by integrate() over the factor, on
# the log scale: the integrand less its maximum, piecewise around its mode in
# steps of its width there, out to where the prior has no mass left. With
# `moment_of`, also the truncated means of those coordinates.
log_prob_reference <- function(m, moment_of = integer()) {
  s <- sqrt(m$latent_cov[1])
  g <- function(f) log_integrand(m, f)
  mode <- stats::optimize(g, m$latent_mean + c(-100, 100) * s, maximum = TRUE,
                          tol = 1e-10)$maximum
  step <- 1e-3 * s
  curvature <- -(g(mode + step) - 2 * g(mode) + g(mode - step)) / step^2
  width <- 1 / sqrt(max(curvature, 1e-12))
  breaks <- mode + width * c(-100, -50, seq(-30, 30, by = 2), 50, 100)
  top <- g(mode)
  total <- integrate_pieces(function(f) exp(g(f) - top), breaks)
  means <- vapply(moment_of, function(i) {
    conditional_mean <- function(f) {
      location <- m$mu[i] + m$loadings[i, 1] * f
      a <- (m$lower[i] - location) / m$sd[i]
      b <- (m$upper[i] - location) / m$sd[i]
      ratio <- function(x) ifelse(is.finite(x), exp(stats::dnorm(x, log = TRUE) -
                                                      log_interval(a, b)), 0)
      location + m$sd[i] * (ratio(a) - ratio(b))
    }
    integrate_pieces(function(f) exp(g(f) - top) * conditional_mean(f), breaks) / total
  }, numeric(1))
  list(log_prob = top + log(total), mean = means, mode = mode)
}

# The same model with a standard normal factor, for reference_one_factor().
standardised_factor <- function(m) {
  s <- sqrt(m$latent_cov[1])
  m$mu <- drop(m$mu + m$loadings %*% m$latent_mean)
  m$loadings <- m$loadings * s
  m$latent_mean <- 0
  m$latent_cov <- matrix(1)
  m
}

new_path <- function(m, ...) {
  truncated_moments(m$lower, m$upper, m$mu, m$sd, m$loadings, m$latent_mean, m$latent_cov,
                    order = core_order, ...)
}

# The old chain's arguments: the grid of the model, and the model centred at
# its marginal mean as the chain takes it.
centred_chain_args <- function(m) {
  centre <- drop(m$mu + m$loadings %*% m$latent_mean)
  list(lower = m$lower - centre, upper = m$upper - centre, mu = m$mu - centre, sd = m$sd,
       loadings = m$loadings, centre = centre)
}
old_chain_code <- paste(
  "grid <- adaptive_grid(order, lower, upper, mu, sd, loadings, latent_mean, latent_cov)",
  "result <- quadmom:::grid_chain(grid, c$lower, c$upper, c$mu, c$sd, c$loadings)",
  sep = "\n")

# Median seconds over `runs` calls, for calls of a second or more; the last
# call's value is kept in attr "value".
time_runs <- function(f, runs) {
  value <- NULL
  t <- vapply(seq_len(runs), function(r) {
    system.time(value <<- f(), gcFirst = FALSE)[["elapsed"]]
  }, numeric(1))
  structure(stats::median(t), value = value)
}

# ---- (a) scaling against the old chain ----------------------------------------
say("  (a) scaling")
chain_limit <- 60
scaling_rows <- lapply(c(10L, 100L, 1000L, 4000L, 10000L), function(n) {
  m <- varied_model(n)
  t_new <- if (n <= 1000) {
    time_fast(function() new_path(m), 0.5)
  } else {
    time_runs(function() new_path(m), if (n <= 4000) 5 else 3)
  }
  tm <- if (n <= 1000) new_path(m) else attr(t_new, "value")
  ref <- log_prob_reference(m)
  chain <- if (n <= 100) {
    c <- centred_chain_args(m)
    old <- function() {
      grid <- adaptive_grid(core_order, m$lower, m$upper, m$mu, m$sd, m$loadings,
                            m$latent_mean, m$latent_cov)
      quadmom:::grid_chain(grid, c$lower, c$upper, c$mu, c$sd, c$loadings)
    }
    list(ok = TRUE, seconds = time_fast(old, 0.5), result = old())
  } else if (n <= 1000) {
    run_limited(old_chain_code, c(m, list(order = core_order, c = centred_chain_args(m))),
                chain_limit, setup = "suppressPackageStartupMessages(library(quadmom))")
  } else {
    list(ok = FALSE, seconds = NA_real_, result = NULL, skipped = TRUE)
  }
  gap <- if (chain$ok) {
    max(max(abs(tm$mean - chain$result$mean - centred_chain_args(m)$centre)),
        max(abs(tm$cov - chain$result$cov)))
  } else NA_real_
  moment_error <- if (n == 10) {
    r <- reference_one_factor(standardised_factor(m), m$lower, m$upper)
    moment_error(tm$mean, tm$cov, r)
  } else NA_real_
  say(sprintf("    n=%d: new %s, old %s", n, fmt_time(t_new), fmt_time(chain$seconds)))
  data.frame(n = n, t_new = as.numeric(t_new), t_old = chain$seconds,
             old = if (chain$ok) "ok" else if (isTRUE(chain$skipped)) "skipped" else "stopped",
             log_prob = tm$log_prob, log_prob_error = abs(tm$log_prob - ref$log_prob),
             moment_error = moment_error, chain_gap = gap)
})
scaling <- do.call(rbind, scaling_rows)
time_at <- function(n) scaling$t_new[scaling$n == n]

# ---- (b) the probability pass against a bare erfc loop ------------------------
say("  (b) probability pass against a bare erfc loop")
Rcpp::sourceCpp(file.path(bench_dir, "erfc_loop.cpp"))
# The same loop vectorised by g++ through libmvec: flags for this file alone.
local({
  old <- Sys.getenv(c("PKG_CXXFLAGS", "PKG_LIBS"), unset = NA)
  Sys.setenv(PKG_CXXFLAGS = "-O3 -ffast-math -fopenmp-simd -march=native", PKG_LIBS = "-lmvec")
  on.exit(for (v in names(old)) {
    if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
  })
  Rcpp::sourceCpp(file.path(bench_dir, "erfc_loop_simd.cpp"), env = globalenv(),
                  rebuild = TRUE)
})
bare_pass <- function(n) {
  m <- varied_model(n, spread = c(2, 3.5))
  c <- centred_chain_args(m)
  s <- sqrt(m$latent_cov[1])
  # a fixed order sums its grid and that of half its order, whose
  # difference is the error: the bare loops make the same erfc calls
  rules <- quadmom:::integrator_rules(core_order, 1L)
  fine <- quadmom:::standard_normal_rule(core_order)
  coarse <- quadmom:::standard_normal_rule(core_order %/% 2)
  a <- c$lower / m$sd
  b <- c$upper / m$sd
  slopes <- m$loadings[, 1] * s / m$sd
  # one thread, as the loops and the compiled call take
  new <- function() new_path(m, adaptive = FALSE, moments = FALSE, threads = 1)
  adaptive <- function() new_path(m, moments = FALSE, threads = 1)
  loop <- function() {
    erfc_loop_probability(a, b, slopes, coarse$nodes, coarse$weights)
    erfc_loop_probability(a, b, slopes, fine$nodes, fine$weights)
  }
  simd_loop <- function() {
    erfc_simd_loop_probability(a, b, slopes, coarse$nodes, coarse$weights)
    erfc_simd_loop_probability(a, b, slopes, fine$nodes, fine$weights)
  }
  loop_fine <- function() erfc_loop_probability(a, b, slopes, fine$nodes, fine$weights)
  args <- quadmom:::check_moment_args(m$lower, m$upper, m$mu, m$sd, m$loadings,
                                      m$latent_mean, m$latent_cov, core_order, 0)
  compiled <- function() {
    quadmom:::factor_integral(args$lower, args$upper, args$mu, args$sd, args$loadings,
                              args$latent_mean, args$latent_cov, rules$nodes, rules$weights,
                              rules$orders, rules$lower_orders, 1e-8, core_order, 0L, FALSE, 0, FALSE, 2e6,
                              1L)
  }
  # alternating rounds; the fastest median of each is the least disturbed
  rounds <- lapply(1:3, function(r) {
    bm <- bench::mark(new = new(), compiled = compiled(), loop = loop(),
                      simd_loop = simd_loop(), adaptive = adaptive(),
                      loop_fine = loop_fine(), check = FALSE, min_time = 0.5,
                      filter_gc = FALSE)
    as.numeric(bm$median)
  })
  best <- do.call(pmin, rounds)
  ref <- log_prob_reference(m)
  list(n = n, points = core_order, t_new = best[1], t_compiled = best[2], t_loop = best[3],
       t_simd_loop = best[4], t_adaptive = best[5], t_loop_fine = best[6],
       log_prob = new()$log_prob, loop_log_prob = log(loop_fine()),
       simd_loop_log_prob = log(simd_loop()), adaptive_log_prob = adaptive()$log_prob,
       ref = ref$log_prob)
}
bare_by_n <- lapply(c(1000L, 10000L), bare_pass)
bare <- bare_by_n[[2]]

# ---- (c) small calls ------------------------------------------------------------
say("  (c) small calls")
small <- local({
  m <- varied_model(5L)
  c <- centred_chain_args(m)
  grid <- adaptive_grid(core_order, m$lower, m$upper, m$mu, m$sd, m$loadings,
                        m$latent_mean, m$latent_cov)
  plain <- mgauss_hermite(core_order, m$latent_mean, m$latent_cov, 0)
  chain <- function(g) quadmom:::grid_chain(g, c$lower, c$upper, c$mu, c$sd, c$loadings)
  args <- quadmom:::check_moment_args(m$lower, m$upper, m$mu, m$sd, m$loadings,
                                      m$latent_mean, m$latent_cov, core_order, 0)
  rules <- quadmom:::integrator_rules(core_order, 1L)
  compiled <- function(adaptive) {
    quadmom:::factor_integral(args$lower, args$upper, args$mu, args$sd, args$loadings,
                              args$latent_mean, args$latent_cov, rules$nodes, rules$weights,
                              rules$orders, rules$lower_orders, 1e-8, core_order, 0L, adaptive, 0, TRUE, 2e6,
                              1L)
  }
  checks <- function() {
    quadmom:::check_moment_args(m$lower, m$upper, m$mu, m$sd, m$loadings, m$latent_mean,
                                m$latent_cov, core_order, 0)
    quadmom:::check_flag(TRUE, "adaptive")
    quadmom:::check_flag(TRUE, "moments")
  }
  rounds <- lapply(1:3, function(r) {
    bm <- bench::mark(
      new = new_path(m), new_plain = new_path(m, adaptive = FALSE),
      chain = chain(grid), chain_plain = chain(plain),
      checks = checks(), rule = quadmom:::integrator_rules(core_order, 1L),
      compiled = compiled(TRUE), compiled_plain = compiled(FALSE),
      check = FALSE, min_time = 0.3, filter_gc = FALSE)
    stats::setNames(as.numeric(bm$median), as.character(bm$expression))
  })
  best <- do.call(pmin, rounds)
  names(best) <- names(rounds[[1]])
  ref <- reference_one_factor(standardised_factor(m), m$lower, m$upper)
  tm <- new_path(m)
  as.list(c(best, error = moment_error(tm$mean, tm$cov, ref)))
})

# ---- (d) censored rectangles whose probability underflows ---------------------
say("  (d) censored rectangles")
censored_rows <- lapply(c(300L, 3000L), function(n) {
  m <- censored_model(n)
  t_new <- time_runs(function() new_path(m), 3)
  tm <- attr(t_new, "value")
  ref <- log_prob_reference(m, moment_of = 1:3)
  grid <- adaptive_grid(core_order, m$lower, m$upper, m$mu, m$sd, m$loadings)
  old_prob <- getprobab(m$mu, m$sd, m$lower, m$upper, m$loadings, grid)
  # getMeanVar is O(n^3) per point: run where that takes well under a second
  old_moments <- if (n <= 300) {
    r <- quadmom:::grid_chain(grid, m$lower, m$upper, m$mu, m$sd, m$loadings)
    sprintf("%d of %d non-finite", sum(!is.finite(c(r$mean, r$cov))), n + n^2)
  } else "not run (O(n^3) per point)"
  say(sprintf("    n=%d: log_prob %.6f, reference %.6f", n, tm$log_prob, ref$log_prob))
  data.frame(n = n, limit = m$lower[1], t_new = as.numeric(t_new), log_prob = tm$log_prob,
             prob = tm$prob, ref = ref$log_prob, mode = ref$mode,
             log_prob_error = abs(tm$log_prob - ref$log_prob),
             mean_error = max(abs(tm$mean[1:3] - ref$mean)),
             old_prob = old_prob, old_moments = old_moments)
})
censored <- do.call(rbind, censored_rows)

# ---- results --------------------------------------------------------------------
core_results <- list(scaling = scaling, bare = bare, bare_by_n = bare_by_n, small = small,
                     censored = censored,
                     ratio_1000 = scaling$t_old[scaling$n == 1000] / time_at(1000),
                     growth = time_at(4000) / time_at(1000))
s <- scaling
section <- c(
  "## E. The compiled core of `truncated_moments()`", "",
  "One factor N(0.2, 1.3), order 20, coordinates drawn once (seeded) with mu in",
  "[-0.5, 0.5], sd in [0.5, 1.5], loading in [0.3, 0.9], and bounds 0.5-1.5 marginal",
  "sd from the marginal mean: a third bounded below only, a third above only, a third",
  "on both sides. Reference log-probabilities: integrate() over the factor of the",
  "log-integrand (R's `pnorm(..., log.p = TRUE)`) less its maximum, piecewise around",
  "its mode (rel.tol 1e-12); reference moments at n <= 10: integrate() of each entry",
  "(section C.2's reference).", "",
  "### E.1 Scaling against the old chain", "",
  "*new* = `truncated_moments()` (adaptive grid, moments), median of bench::mark",
  "runs (up to n = 1000) or of system.time runs (5 at n = 4000, 3 at n = 10000).",
  "*old* = `adaptive_grid()` then `getprobab()` + `getMeanVar()` on the model centred",
  "at its marginal mean, timed as *new* up to n = 100, and at n = 1000 one run in a",
  sprintf("child process stopped after %d s; not run above n = 1000, where", chain_limit),
  "getMeanVar's O(n^3) work per point would take minutes (about (n / 1000)^3 times",
  "its n = 1000 time). *chain gap* = the largest difference between the two results'",
  "means and covariances (a consistency check, not an error).", "",
  md_table(data.frame(
    n = format(s$n, big.mark = ","), new = fmt_time(s$t_new),
    old = ifelse(s$old == "ok", fmt_time(s$t_old),
                 ifelse(s$old == "skipped", "not run", sprintf("> %d s", chain_limit))),
    `old / new` = fmt_ratio(s$t_old / s$t_new),
    `new / new at n = 1000` = ifelse(s$n >= 1000, sprintf("%.1fx", s$t_new / time_at(1000)),
                                     "-"),
    `log_prob` = sprintf("%.6f", s$log_prob), `log_prob error` = fmt_err(s$log_prob_error),
    `moment error` = fmt_err(s$moment_error), `chain gap` = fmt_err(s$chain_gap),
    check.names = FALSE)),
  sprintf(paste("At n = 1000 the new path is %s faster than the old chain (target >= 50x);",
                "from n = 1000 to 4000 its time grows %.1fx (target <= 20x; the K n^2",
                "covariance alone grows 16x)."),
          fmt_ratio(core_results$ratio_1000), core_results$growth), "",
  "### E.2 The probability pass against a bare erfc loop", "",
  sprintf(paste("`truncated_moments(moments = FALSE, adaptive = FALSE)` at n = 1,000 and",
                "10,000, order %d (%d points), bounds 2-3.5 marginal sd out, against",
                "`bench/erfc_loop.cpp` (compiled by Rcpp::sourceCpp with R's flags): for each",
                "point and coordinate two erfc calls on standardised bounds, their product,",
                "the weighted sum; no logs, no guards. The *vector loop* is the same loop in",
                "`bench/erfc_loop_simd.cpp`, compiled with -O3 -ffast-math -fopenmp-simd",
                "-march=native, which g++ turns into calls of glibc's vector erfc (libmvec).",
                "*compiled call* is the package's compiled routine without the R-level checks;",
                "the adaptive grid (the default) is shown for its accuracy: at these n the",
                "integrand over the factor is narrow, and the plain grid of order 20, which",
                "the bare loops share, misses it. A fixed order sums its grid and that of half",
                "its order, whose difference is its error: the bare loops make the same erfc",
                "calls, over both grids; the scalar loop over order 20 alone is shown as well.",
                "Fastest median of 3 alternating bench::mark rounds."),
          core_order, bare$points), "",
  md_table(do.call(rbind, lapply(bare_by_n, function(x) {
    times <- c(x$t_new, x$t_compiled, x$t_loop, x$t_simd_loop, x$t_loop_fine, x$t_adaptive)
    log_probs <- c(x$log_prob, x$log_prob, x$loop_log_prob, x$simd_loop_log_prob,
                   x$loop_log_prob, x$adaptive_log_prob)
    data.frame(
      n = format(x$n, big.mark = ","),
      call = c("truncated_moments(), plain grid", "compiled call",
               "bare erfc loop, orders 10 and 20", "vector erfc loop, orders 10 and 20",
               "bare erfc loop, order 20 alone", "truncated_moments(), adaptive grid"),
      time = fmt_time(times),
      `/ bare loop` = sprintf("%.2fx", times / x$t_loop),
      `/ vector loop` = sprintf("%.2fx", times / x$t_simd_loop),
      `log probability` = sprintf("%.10f", log_probs),
      `error` = fmt_err(abs(log_probs - x$ref)),
      check.names = FALSE)
  }))),
  sprintf(paste("Reference log-probabilities %s (integrate()); targets: the probability pass",
                "(`truncated_moments()`, plain grid) at most 1.5x the bare loop at n = 10,000, and",
                "at most 2x the vector loop at n = 1,000 and 10,000."),
          paste(sprintf("%.10f (n = %s)", vapply(bare_by_n, `[[`, 0, "ref"),
                        format(vapply(bare_by_n, `[[`, 0L, "n"), big.mark = ",", trim = TRUE)),
                collapse = " and ")), "",
  "### E.3 Small calls", "",
  "n = 5, order 20, the model of E.1. The chain is `getprobab()` + `getMeanVar()` on",
  "a grid built beforehand (the adaptive grid, or the plain one). The breakdown times",
  "the pieces of `truncated_moments()` alone: the argument checks",
  "(`check_moment_args()` and the flags), the cached rule lookup, and the compiled",
  "call (mode search, grid, sums). Fastest median of 3 alternating bench::mark rounds.",
  sprintf("Error of `truncated_moments()` against integrate(): %s.", fmt_err(small$error)), "",
  md_table(data.frame(
    call = c("truncated_moments()", "  argument checks", "  rule lookup",
             "  compiled call", "  the rest (result list, class)",
             "chain on the prebuilt adaptive grid", "truncated_moments(adaptive = FALSE)",
             "  compiled call", "chain on the prebuilt plain grid"),
    time = fmt_time(c(small$new, small$checks, small$rule, small$compiled,
                      small$new - small$checks - small$rule - small$compiled, small$chain,
                      small$new_plain, small$compiled_plain, small$chain_plain)),
    check.names = FALSE)),
  sprintf(paste("`truncated_moments()` takes %.2fx the chain on a prebuilt grid (target <= 3x);",
                "%.2fx with the plain grid."),
          small$new / small$chain, small$new_plain / small$chain_plain), "",
  "### E.4 Censored rectangles whose probability underflows", "",
  sprintf(paste("Every coordinate above the detection limit %g; one standard normal factor,",
                "mu in [-0.3, 0.3], sd in [0.6, 1], loading in [0.1, 0.3]. *mean error* is the",
                "largest error of the first three truncated means against integrate() on the",
                "same log scale; *factor mode* is where the reference's integrand peaks: the",
                "factor explains the rectangle far out in its tail. The old chain gets the",
                "adaptive grid of the same model. *time* is the median of 3 system.time runs."),
          censored$limit[1]), "",
  md_table(data.frame(
    n = format(censored$n, big.mark = ","), time = fmt_time(censored$t_new),
    prob = sprintf("%.3g", censored$prob), log_prob = sprintf("%.8f", censored$log_prob),
    reference = sprintf("%.8f", censored$ref), `factor mode` = sprintf("%.1f", censored$mode),
    `log_prob error` = fmt_err(censored$log_prob_error),
    `mean error` = fmt_err(censored$mean_error),
    `old chain: getprobab` = sprintf("%.3g", censored$old_prob),
    `old chain: getMeanVar` = censored$old_moments,
    check.names = FALSE)))
save_case("core", core_results, section)
