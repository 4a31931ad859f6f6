# Runs every benchmark case (one file per case, sourced in order) and writes
# bench/RESULTS.md and bench/README-section.md. Run from the package root,
# after the package is installed: `make bench`.
started <- Sys.time()
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
suppressPackageStartupMessages(library(quadmom))
set.seed(1)
source(file.path(bench_dir, "common.R"))
load_start <- readLines("/proc/loadavg")

# Settings shared by the cases.
box_limit <- 60                                     # seconds a slow peer may take
gb_tight <- mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-5)

cases <- c("grid.R", "meanvar.R", "orthant.R", "box.R", "two_factor.R", "tails.R",
           "shift.R", "adaptive.R")
sections <- list(); case_time <- numeric()
for (f in cases) {
  t0 <- Sys.time()
  section <- NULL
  source(file.path(bench_dir, f), local = FALSE)
  sections[[f]] <- section
  case_time[f] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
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
          paste(sprintf("%s %.0f s", names(case_time), case_time), collapse = ", ")))

# ---- targets and summary ------------------------------------------------------
b10 <- box_results[box_results$n == 10, ]
mv20 <- meanvar_results[meanvar_results$n == 20, ]
mv10 <- meanvar_results[meanvar_results$n == 10, ]
orth10 <- orthant_results[orthant_results$n >= 10, ]
tf <- two_factor_results
yes <- function(ok) if (isTRUE(ok)) "**met**" else "**missed**"
mtm_ok <- b10$s_mtm == "ok"
mtm_peer <- b10$t_mtm / b10$q_peer; mtm_8 <- b10$t_mtm / b10$q_8
prob_ratios <- c(orth10$t_gb / orth10$q_peer, tf$t_gb / tf$qp_peer)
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
          all(meanvar_results$identical)), "")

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
    sprintf("(mtmvnorm %s at n = 10 and more than %d s at n = 15).", fmt_time(b10$t_mtm), box_limit),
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
    sprintf("probability grows from %.1fx at n = 5 to %.1fx at n = 30.",
            meanvar_results$t_mv[1] / meanvar_results$t_pr[1],
            meanvar_results$t_mv[nrow(meanvar_results)] / meanvar_results$t_pr[nrow(meanvar_results)]),
    "(5) The covariance is formed from raw moments, E[X X'] - E[X] E[X]', so it loses",
    "digits when the means are large against the spread: moving the C.2 model by",
    sprintf("10^6 raises the covariance error from %s to %s (section C.5), where MomTrunc stays at %s.",
            fmt_err(shift_results$q_cov[1]), fmt_err(shift_results$q_cov[nrow(shift_results)]),
            fmt_err(shift_results$mt_cov[nrow(shift_results)]))),
  "")

results <- c(
  "# quadmom benchmarks", "",
  "Written by `make bench` (bench/run.R). Times are medians of bench::mark runs for",
  "quadmom and of seeded system.time runs for the peers; every error is measured",
  "against an independent reference computed in plain R (closed forms, integrate()",
  "or a Gauss-Legendre rule), never against quadmom.", "",
  "## Machine", "", machine, "", targets, summary_text, unlist(sections))
writeLines(results, file.path(bench_dir, "RESULTS.md"))

readme <- c(
  "## Benchmarks", "",
  sprintf(paste("`make bench` runs the benchmarks in `bench/` and writes `bench/RESULTS.md`",
                "(%.0f s on the machine below). Every error is measured against an",
                "independent reference (exact values, integrate() or a Gauss-Legendre rule)."), total), "",
  sprintf(paste("- Truncated mean and covariance, n = 10, one factor: %s faster than",
                "tmvtnorm::mtmvnorm at 1e-8 accuracy (mtmvnorm: %s), %s faster than",
                "MomTrunc::meanvarTMD; at n = 15 mtmvnorm did not finish in %d s."),
          fmt_ratio(mtm_8), fmt_err(b10$e_mtm), fmt_ratio(b10$t_mt / b10$q_8), box_limit),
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
  sprintf("- Grid building peaks at %.1f-%.1fx the size of the returned grid.",
          min(grid_results$peak / grid_results$result), max(grid_results$peak / grid_results$result)),
  "- Limits: extreme univariate intervals whose probability underflows are refused;",
  "  the grid grows as order^d in the latent dimension d.", "",
  sprintf("Machine: %s, %s cores, %s, reference BLAS/LAPACK (%s).", cpu,
          trimws(system("nproc", intern = TRUE)), R.version.string, basename(si$BLAS)))
writeLines(readme, file.path(bench_dir, "README-section.md"))

cat(results, sep = "\n")
