# Runs every benchmark case, each in its own Rscript process (one file per
# case; each saves its results and its section of RESULTS.md), then writes
# bench/RESULTS.md and bench/README-section.md from what they saved. Run from
# the package root, after the package is installed: `make bench`.
started <- Sys.time()
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
load_start <- readLines("/proc/loadavg")

# This run's results go to bench/out, emptied first; the cases find it in
# the environment they inherit.
out_dir <- file.path(bench_dir, "out")
unlink(out_dir, recursive = TRUE)
Sys.setenv(QUADMOM_BENCH_OUT = out_dir)

# box.R runs before two_factor.R, which skips the moment peers that box.R had
# to stop.
case_names <- c("grid", "meanvar", "orthant", "box", "two_factor", "tails", "shift",
                "adaptive", "core", "covariance", "likelihood", "fit", "speed", "accuracy", "sparse",
                "cluster")
case_time <- numeric()
for (name in case_names) {
  t0 <- Sys.time()
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    file.path(bench_dir, paste0(name, ".R")))
  if (status != 0) stop(sprintf("bench/%s.R failed (exit status %d).", name, status))
  case_time[name] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
cases <- lapply(stats::setNames(case_names, case_names), read_case)
total <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# ---- machine ------------------------------------------------------------------
cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
si <- sessionInfo()
machine <- c(
  sprintf("- CPU: %s, %s cores (nproc)", cpu, trimws(system("nproc", intern = TRUE))),
  sprintf("- %s; BLAS %s; LAPACK %s", R.version.string, si$BLAS, si$LAPACK),
  sprintf("- quadmom %s from %s; mvtnorm %s, tmvtnorm %s, MomTrunc %s, TruncatedNormal %s, truncnorm %s, bench %s",
          packageVersion("quadmom"), dirname(find.package("quadmom")),
          packageVersion("mvtnorm"), packageVersion("tmvtnorm"), packageVersion("MomTrunc"),
          packageVersion("TruncatedNormal"), packageVersion("truncnorm"), packageVersion("bench")),
  sprintf("- load average (1, 5, 15 min) at start: %s; at end: %s. The machine is shared,",
          paste(strsplit(load_start, " ")[[1]][1:3], collapse = ", "),
          paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = ", ")),
  "  so absolute times are noisy; ratios compare runs made within minutes of each other.",
  sprintf("- whole run: %.0f s (%s)", total,
          paste(sprintf("%s.R %.0f s", names(case_time), case_time), collapse = ", ")))

# ---- targets and summary ------------------------------------------------------
box_results <- cases$box$results
meanvar_results <- cases$meanvar$results
orthant_results <- cases$orthant$results
tail_results <- cases$tails$results$tails
univariate_results <- cases$tails$results$univariate
shift_results <- cases$shift$results
adaptive_results <- cases$adaptive$results
grid_results <- cases$grid$results
core <- cases$core$results
b10 <- box_results[box_results$n == 10, ]
mv20 <- meanvar_results[meanvar_results$n == 20, ]
mv10 <- meanvar_results[meanvar_results$n == 10, ]
orth10 <- orthant_results[orthant_results$n >= 10, ]
tf <- cases$two_factor$results
yes <- function(ok) if (isTRUE(ok)) "**met**" else "**missed**"
core_bare_ratio <- core$bare$t_new / core$bare$t_loop
# the probability pass over the vectorised erfc loop, at each n
core_simd_ratio <- vapply(core$bare_by_n, function(x) x$t_new / x$t_simd_loop, numeric(1))
core_simd_compiled <- vapply(core$bare_by_n, function(x) x$t_compiled / x$t_simd_loop,
                             numeric(1))
core_simd_n <- vapply(core$bare_by_n, function(x) x$n, numeric(1))
core_small_ratio <- core$small$new / core$small$chain
core_time <- function(n) core$scaling$t_new[core$scaling$n == n]
mtm_ok <- b10$s_mtm == "ok"
mtm_peer <- b10$t_mtm / b10$q_peer; mtm_8 <- b10$t_mtm / b10$q_8
prob_ratios <- c(orth10$t_gb / orth10$q_peer, tf$t_gb / tf$qp_peer)
# The targets of truncated_moments() to a tolerance (section F).
accuracy_targets <- function(acc) {
  easy_ratio <- acc$easy$t_default / acc$easy$t_fixed
  tight_ok <- with(acc$cases, covered & (true <= 1e-8 | warned))
  loose_ok <- with(acc$cases, covered_loose & (true_loose <= 1e-4 | warned_loose))
  above <- acc$easy[easy_ratio > 3, ]
  above_text <- if (nrow(above) == 0) "" else {
    sprintf("; above 3x where order 20 itself misses 1e-8: %s",
            paste(with(above, sprintf("%d factor%s, n = %d, order %d", q,
                                      ifelse(q > 1, "s", ""), n, order)), collapse = "; "))
  }
  c(sprintf(paste("- Easy models (sd / loading = 1, one and two factors, n = 3, 10, 50): the default",
                  "<= 3x the adaptive grid of order 20: %s (%.1f-%.1fx%s)."),
            yes(all(easy_ratio <= 3)), min(easy_ratio), max(easy_ratio), above_text),
    sprintf(paste("- At tol = 1e-8 the true error is below 1e-8, or the function warns, and the",
                  "estimate covers the true error: %s (%d of %d cases; %d warned)."),
            yes(all(tight_ok)), sum(tight_ok), nrow(acc$cases), sum(acc$cases$warned)),
    sprintf(paste("- At tol = 1e-4 likewise below 1e-4, at less time: %s (%d of %d cases; time",
                  "%.2f-%.2fx that of 1e-8)."),
            yes(all(loose_ok)), sum(loose_ok), nrow(acc$cases),
            min(acc$cases$time_loose / acc$cases$time), max(acc$cases$time_loose / acc$cases$time)))
}

# The README's line on truncated_moments() to a tolerance.
accuracy_summary <- function(acc) {
  hard <- acc$cases[acc$cases$method == "adaptive Gauss-Kronrod", ]
  met <- with(acc$cases, true <= 1e-8 & !warned)
  sprintf(paste("- To a tolerance (`tol = 1e-8`, the default): %d of %d accuracy cases (sd / loading",
                "1 to 0.01, one and two factors) within 1e-8 of nested integrate() without a warning;",
                "%d warned; the estimate covers the true error in %d of %d. Strongly loaded models",
                "take %s-%s (one factor) and %s-%s (two); easy ones %.1f-%.1fx the adaptive grid of",
                "order 20."),
          sum(met), nrow(acc$cases), sum(acc$cases$warned), sum(acc$cases$covered),
          nrow(acc$cases),
          fmt_time(min(hard$time[hard$q == 1])), fmt_time(max(hard$time[hard$q == 1])),
          fmt_time(min(hard$time[hard$q == 2])), fmt_time(max(hard$time[hard$q == 2])),
          min(acc$easy$t_default / acc$easy$t_fixed), max(acc$easy$t_default / acc$easy$t_fixed))
}

sparse_targets <- function(sparse) {
  t <- sparse$targets
  six <- t$six
  many <- t$many
  # "about 2 s": 2.5 s at most
  many_ok <- (many$estimate <= 1e-8 & !many$warned | many$warned) & many$time <= 2.5
  c(sprintf("- Five factors (n = 8, moderately loaded, tol 1e-8): the default >= 20x faster than the tensor grid of order 16: %s (%.1fx).",
            yes(t$five_vs_order16 >= 20), t$five_vs_order16),
    sprintf(paste("- Six factors: within tol 1e-8 by default, well under a second: %s (%s on",
                  "the default two threads, %s on one, true error %s, estimate %s%s)."),
            yes(six$error <= 1e-8 && !six$warned && six$time < 0.5), fmt_time(six$time),
            fmt_time(t$six_one_thread), fmt_err(six$error), fmt_err(six$estimate),
            if (six$warned) ", warned" else ""),
    sprintf("- Eight and ten factors within tol 1e-8, or warned, within about 2 s (2.5 s at most): %s (%s).",
            yes(all(many_ok[many$q %in% c(8, 10)])),
            paste(sprintf("%d factors %s, estimate %s%s", many$q, fmt_time(many$time),
                          fmt_err(many$estimate), ifelse(many$warned, ", warned", "")),
                  collapse = "; ")),
    sprintf(paste("- The sparse grids' estimate covers the true error and exceeds it at most 10x",
                  "(three to six factors, tol 1e-8 and 1e-6): covered %s (%d of %d), at most 10x",
                  "%s (%.2g-%.3gx)."),
            yes(all(t$covered)), sum(t$covered), length(t$covered), yes(all(t$over <= 10)),
            min(t$over), max(t$over)))
}

speed_targets <- function(speed) {
  fits <- speed$rows
  c(sprintf("- A one-row `factor_loglik()` at most a few (4) times its compiled work: %s (%.1fx).",
            yes(speed$call_ratio <= 4), speed$call_ratio),
    sprintf(paste("- `factor_fit()` in stages >= 10x faster than at one accuracy with the Hessian by",
                  "differences, estimates within 1e-6 and standard errors within 1e-3 of the",
                  "reference fit (the stages with the Hessian by differences, taken one Newton",
                  "step further with the Hessian by central differences): %s (%s; estimates",
                  "within %s, standard errors %s)."),
            yes(all(fits$ratio >= 10 & fits$estimates <= 1e-6 & fits$se <= 1e-3)),
            paste(sprintf("%s %s", fmt_ratio(fits$ratio), c("two factors", "three factors")),
                  collapse = ", "),
            fmt_err(max(fits$estimates)), fmt_err(max(fits$se))))
}

targets <- c(
  "## Targets", "",
  sprintf(paste("- Mean and covariance at n = 10, one factor, against tmvtnorm::mtmvnorm: >= 1000x",
                "faster with a smaller error: %s. At the order matching the best peer's error",
                "(order %d, error %s vs mtmvnorm's %s) quadmom is %s faster; at the order reaching",
                "1e-8 (order %d, error %s) %s faster."),
          yes(mtm_ok && mtm_8 >= 1000 && b10$e_8 < b10$e_mtm), b10$o_peer, fmt_err(b10$e_peer),
          fmt_err(b10$e_mtm), fmt_ratio(mtm_peer), b10$o_8, fmt_err(b10$e_8), fmt_ratio(mtm_8)),
  sprintf(paste("- Probability faster than pmvnorm at equal or better accuracy for n >= 10, one or two",
                "factors: %s. Speed-ups at pmvnorm's own (default) accuracy: %s (one factor, n = %s)",
                "and %s (two factors, n = 20); still %s-%s when quadmom is pushed to 1e-8."),
          yes(all(prob_ratios > 1)),
          paste(fmt_ratio(orth10$t_gb / orth10$q_peer), collapse = ", "),
          paste(orth10$n, collapse = ", "), fmt_ratio(tf$t_gb / tf$qp_peer),
          fmt_ratio(min(c(orth10$t_gb / orth10$q_8, tf$t_gb / tf$qp_8))),
          fmt_ratio(max(c(orth10$t_gb / orth10$q_8, tf$t_gb / tf$qp_8)))),
  sprintf("- getMeanVar >= 30x faster than the getExpect assembly at n = 20: %s (%s).",
          yes(mv20$t_ex / mv20$t_mv >= 30), fmt_ratio(mv20$t_ex / mv20$t_mv)),
  sprintf("- getMeanVar <= 5x the cost of one getprobab at n = 10: %s (%.2fx).",
          yes(mv10$t_mv / mv10$t_pr <= 5), mv10$t_mv / mv10$t_pr),
  sprintf("- getMeanVar identical() to the getExpect assembly at every n: %s.",
          all(meanvar_results$identical)),
  sprintf(paste("- `truncated_moments()` >= 50x faster than the old chain (adaptive_grid() +",
                "getprobab() + getMeanVar()) at n = 1000, one factor, order 20: %s (%s)."),
          yes(core$ratio_1000 >= 50), fmt_ratio(core$ratio_1000)),
  sprintf("- `truncated_moments()` time at n = 4000 <= 20x its time at n = 1000: %s (%.1fx).",
          yes(core$growth <= 20), core$growth),
  sprintf(paste("- The probability pass (`moments = FALSE`, plain grid) at n = 10000 <= 1.5x a",
                "bare loop of the same erfc calls: %s (%.2fx; the compiled call alone %.2fx)."),
          yes(core_bare_ratio <= 1.5), core_bare_ratio, core$bare$t_compiled / core$bare$t_loop),
  sprintf(paste("- The probability pass (`moments = FALSE`, plain grid) <= 2x a loop of the same",
                "erfc calls that g++ vectorises through libmvec, at n = 1000 and 10000: %s (%s;",
                "the compiled call alone %s)."),
          yes(all(core_simd_ratio <= 2)),
          paste(sprintf("%.2fx at n = %d", core_simd_ratio, core_simd_n), collapse = ", "),
          paste(sprintf("%.2fx", core_simd_compiled), collapse = " and ")),
  sprintf(paste("- `truncated_moments()` at n = 5, order 20 <= 3x getprobab() + getMeanVar()",
                "on a prebuilt grid: %s (%.2fx; %s of its %s in the R-level argument checks)."),
          yes(core_small_ratio <= 3), core_small_ratio, fmt_time(core$small$checks),
          fmt_time(core$small$new)),
  sprintf(paste("- log_prob finite and right where the probability underflows (n = %s censored",
                "coordinates): %s (largest error %s against integrate() on the log scale; the",
                "old chain's probability: %s)."),
          paste(core$censored$n, collapse = " and "),
          yes(all(is.finite(core$censored$log_prob)) && max(core$censored$log_prob_error) <= 1e-8),
          fmt_err(max(core$censored$log_prob_error)),
          paste(sprintf("%.3g", core$censored$old_prob), collapse = " and ")),
  sprintf(paste("- The covariance at large n (one factor): time from n = 4000 to 16,000 grows",
                "<= 17x: %s (%.1fx); n = 16,000 within 3 s: %s (%s on the default two threads,",
                "%s on one; %.1fx filling a matrix of its size); peak memory at n = 16,000 the",
                "covariance plus one block: %s (%.3fx the covariance)."),
          yes(cases$covariance$results$growth <= 17), cases$covariance$results$growth,
          yes(cases$covariance$results$time_16000 <= 3),
          fmt_time(cases$covariance$results$time_16000),
          fmt_time(cases$covariance$results$time_16000_one_thread),
          cases$covariance$results$time_16000 / cases$covariance$results$fill_16000,
          yes(cases$covariance$results$peak_ratio <= 1.05),
          cases$covariance$results$peak_ratio),
  accuracy_targets(cases$accuracy$results), speed_targets(cases$speed$results),
  sparse_targets(cases$sparse$results),
  with(cases$likelihood$results$two_factor, sprintf(paste(
    "- Two factors per row: `factor_loglik(score = TRUE)` on N = %d interval rows of n = %d at",
    "its default tol >= 10x faster than mvtnorm::slpmvnorm(M = 100): %s (%s; errors of the",
    "sums %s and %s)."), N, n, yes(ratio >= 10), fmt_ratio(ratio), fmt_err(e_ours),
    fmt_err(e_peer))), "")

u <- univariate_results
uni_fail <- sum(grepl("^error", u$qm))
t4 <- tail_results
o_last <- orthant_results[nrow(orthant_results), ]
summary_text <- c(
  "## Where quadmom wins and where not", "",
  paste(
    "quadmom wins wherever the latent dimension is small: one or two factors make the",
    "grid a few dozen to a few thousand points, and every probability and moment is a",
    "deterministic sum over it, so the error falls quickly with the order and can be",
    "driven to 1e-8 or below at millisecond cost. The peers' probabilities come from",
    "randomized quasi-Monte Carlo with an absolute error target (pmvnorm's default",
    "1e-3 gives errors of 1e-6 to 1e-4 here), and the moment routines of tmvtnorm and",
    "MomTrunc need many such probabilities, so their cost climbs steeply with n",
    sprintf("(mtmvnorm %s at n = 10 and more than %d s at n = 15).", fmt_time(b10$t_mtm), peer_limit),
    "In the far tails the absolute error target leaves pmvnorm with relative errors",
    sprintf("up to %.0f%% and the moment peers with errors of order 0.1-1, while quadmom reaches",
            100 * max(t4$e_gb)),
    sprintf("relative 1e-8 with orders %d-%d.", min(t4$o_8), max(t4$o_8))),
  "",
  paste(
    "Where it does not win, or wins less: (1) the univariate closed form refuses",
    sprintf("%d of the %d univariate intervals with \"The interval has zero probabiliaty\":",
            uni_fail, nrow(univariate_results)),
    "those beyond about 38 sd from the mean, where the interval probability underflows in double",
    "precision and the moment formula divides by that probability (truncnorm returns",
    "numbers there, but wrong ones or NaN/Inf, except for the mean on (40, Inf)).",
    "(2) Reaching 1e-8 takes high orders when the integrand over the factor is",
    sprintf("narrow: order %d for the orthant at n = %d, orders up to %d in the tails;",
            o_last$o_8, o_last$n, max(t4$o_8)),
    sprintf("there the speed-up over pmvnorm drops to %s-%s in the tails and %s at n = 5.",
            fmt_ratio(min(t4$t_gb / t4$q_8)), fmt_ratio(max(t4$t_gb / t4$q_8)),
            fmt_ratio(orthant_results$t_gb[1] / orthant_results$q_8[1])),
    "(3) The cost is exponential in the latent dimension (order^d points), and a",
    "grid of very high order is dominated by the O(n^3) univariate rule of fastGHQuad",
    "(section A). (4) getMeanVar's per-point work is O(n^3) (each product moment is",
    "re-multiplied over the remaining coordinates), so its cost relative to one",
    sprintf("probability grows from %.1fx at n = 5 to %.1fx at n = 30;",
            meanvar_results$t_mv[1] / meanvar_results$t_pr[1],
            meanvar_results$t_mv[nrow(meanvar_results)] / meanvar_results$t_pr[nrow(meanvar_results)]),
    "`truncated_moments()` is O(K n^2) instead and",
    sprintf("%s faster at n = 1000 (section E.1), but a small call spends %s of its %s in",
            fmt_ratio(core$ratio_1000), fmt_time(core$small$checks), fmt_time(core$small$new)),
    sprintf("the R-level argument checks, %.1fx the chain on a prebuilt grid (E.3).",
            core_small_ratio),
    "(5) The chain forms the covariance from raw moments, E[X X'] - E[X] E[X]', so it loses",
    "digits when the means are large against the spread: moving the C.2 model by",
    sprintf("10^6 raises the covariance error from %s to %s (section C.5), where MomTrunc stays at %s",
            fmt_err(shift_results$q_cov[1]), fmt_err(shift_results$q_cov[nrow(shift_results)]),
            fmt_err(shift_results$mt_cov[nrow(shift_results)])),
    sprintf("and `truncated_moments()`, which centres the model, at %s.",
            fmt_err(shift_results$tm_cov[nrow(shift_results)]))),
  "")

results <- c(
  "# quadmom benchmarks", "",
  "Written by `make bench` (bench/run.R). Times are medians of bench::mark runs for",
  "quadmom and of seeded system.time runs for the peers; every error is measured",
  "against an independent reference computed in plain R (closed forms, integrate()",
  "or a Gauss-Legendre rule), never against quadmom.", "",
  "## Machine", "", machine, "", targets, summary_text,
  unlist(lapply(cases, `[[`, "section")))
writeLines(results, file.path(bench_dir, "RESULTS.md"))

readme <- c(
  "## Benchmarks", "",
  sprintf(paste("`make bench` runs the benchmarks in `bench/` and writes `bench/RESULTS.md`",
                "(%.0f s on the machine below). Every error is measured against an",
                "independent reference (exact values, integrate() or a Gauss-Legendre rule)."), total), "",
  sprintf(paste("- Truncated mean and covariance, n = 10, one factor: %s faster than",
                "tmvtnorm::mtmvnorm at 1e-8 accuracy (mtmvnorm: %s), %s faster than",
                "MomTrunc::meanvarTMD; at n = 15 mtmvnorm did not finish in %d s."),
          fmt_ratio(mtm_8), fmt_err(b10$e_mtm), fmt_ratio(b10$t_mt / b10$q_8), peer_limit),
  sprintf(paste("- Rectangle probabilities at pmvnorm's default accuracy: %s-%s faster than",
                "mvtnorm::pmvnorm for n = 10 to 100 (one factor) and %s for a two-factor",
                "model with n = 20; %s-%s faster while reaching 1e-8."),
          fmt_ratio(min(orth10$t_gb / orth10$q_peer)), fmt_ratio(max(orth10$t_gb / orth10$q_peer)),
          fmt_ratio(tf$t_gb / tf$qp_peer),
          fmt_ratio(min(c(orth10$t_gb / orth10$q_8, tf$t_gb / tf$qp_8))),
          fmt_ratio(max(c(orth10$t_gb / orth10$q_8, tf$t_gb / tf$qp_8)))),
  sprintf(paste("- `getMeanVar` computes the whole mean and covariance in one pass: %s faster than",
                "the n(n+3)/2 `getExpect` calls at n = 20, with bit-identical results, and",
                "%.1fx the cost of one `getprobab` at n = 10."),
          fmt_ratio(mv20$t_ex / mv20$t_mv), mv10$t_mv / mv10$t_pr),
  sprintf(paste("- Adaptive grids reach 1e-8 in the tails with orders %s instead of %s;",
                "the mode search costs %s-%s (%.1f-%.0fx a moment chain of order 20)."),
          paste(range(adaptive_results$o_adaptive[adaptive_results$tail]), collapse = "-"),
          paste(range(adaptive_results$o_plain[adaptive_results$tail]), collapse = "-"),
          fmt_time(min(adaptive_results$t_search)), fmt_time(max(adaptive_results$t_search)),
          min(adaptive_results$t_search / adaptive_results$t_chain),
          max(adaptive_results$t_search / adaptive_results$t_chain)),
  sprintf(paste("- `truncated_moments()`, one factor, order 20, coordinates all different:",
                "%s faster than the old chain (adaptive_grid() + getprobab() + getMeanVar())",
                "at n = 1000; %s at n = 1000, %s at n = 4000 (%.1fx), %s at n = 10000 with the",
                "whole covariance. Its probability pass is %.2fx a bare loop of the same erfc",
                "calls at n = 10000; a call at n = 5 costs %.1fx the chain on a prebuilt grid."),
          fmt_ratio(core$ratio_1000), fmt_time(core_time(1000)), fmt_time(core_time(4000)),
          core$growth, fmt_time(core_time(10000)), core_bare_ratio, core_small_ratio),
  sprintf(paste("- Censored rectangles of %s coordinates, probability below the smallest",
                "double: log_prob within %s of integrate() on the log scale, where the old",
                "chain's probability is 0 and its moments NaN."),
          paste(core$censored$n, collapse = " and "),
          fmt_err(max(core$censored$log_prob_error))),
  accuracy_summary(cases$accuracy$results),
  sprintf("- Grid building peaks at %.1f-%.1fx the size of the returned grid.",
          min(grid_results$peak / grid_results$result), max(grid_results$peak / grid_results$result)),
  "- Limits: extreme univariate intervals whose probability underflows are refused by",
  "  `univariatequadmom()`;",
  "  the grid grows as order^d in the latent dimension d.", "",
  sprintf("Machine: %s, %s cores, %s, reference BLAS/LAPACK (%s).", cpu,
          trimws(system("nproc", intern = TRUE)), R.version.string, basename(si$BLAS)))
writeLines(readme, file.path(bench_dir, "README-section.md"))
say("wrote bench/RESULTS.md and bench/README-section.md")
