# getMeanVar against the same mean and covariance assembled from
# n(n+3)/2 getExpect calls, and against one getprobab call, on a two-factor
# model with a 15 x 15 grid (225 points).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("getMeanVar vs getExpect and getprobab")

# tmean and tvar from getExpect: one call per mean, per second moment and per
# mixed moment, combined exactly as getMeanVar combines them.
assemble_expect <- function(lower, upper, mu, sd, p, L, w, x) {
  n <- length(mu)
  tmean <- numeric(n); second <- matrix(0, n, n)
  for (i in seq_len(n)) {
    e <- integer(n); e[i] <- 1L
    tmean[i] <- getExpect(e, lower, upper, mu, sd, p, L, matrix(0), w, x)
    e[i] <- 2L
    second[i, i] <- getExpect(e, lower, upper, mu, sd, p, L, matrix(0), w, x)
  }
  for (i in seq_len(n - 1)) for (k in (i + 1):n) {
    e <- integer(n); e[i] <- 1L; e[k] <- 1L
    second[i, k] <- second[k, i] <- getExpect(e, lower, upper, mu, sd, p, L, matrix(0), w, x)
  }
  list(tmean = matrix(tmean), tvar = second - tmean %*% t(tmean))
}

meanvar_rows <- lapply(c(5L, 10L, 20L, 30L), function(n) {
  m <- two_factor(n); b <- mixed_bounds(n)
  g <- qm_grid(m, 15)
  w <- g$weights; x <- g$nodes
  p <- getprobab(m$mu, m$sd, b$lower, b$upper, m$loadings, g)
  one <- getMeanVar(b$lower, b$upper, m$mu, m$sd, p, m$loadings, matrix(0), w, x)
  many <- assemble_expect(b$lower, b$upper, m$mu, m$sd, p, m$loadings, w, x)
  same <- identical(one$tmean, many$tmean) && identical(one$tvar, many$tvar)
  # The three are timed in alternating rounds and the minimum over all runs is
  # kept: on a shared machine the fastest run is the least disturbed one, and
  # all three are quadmom's own compiled loops, so no side is favoured.
  rounds <- lapply(1:5, function(r) {
    bm <- bench::mark(
      mv = getMeanVar(b$lower, b$upper, m$mu, m$sd, p, m$loadings, matrix(0), w, x),
      pr = getprobab(m$mu, m$sd, b$lower, b$upper, m$loadings, g),
      ex = assemble_expect(b$lower, b$upper, m$mu, m$sd, p, m$loadings, w, x),
      check = FALSE, min_time = 0.1, min_iterations = 3, filter_gc = FALSE)
    as.numeric(bm$min)
  })
  best <- do.call(pmin, rounds)
  t_mv <- best[1]; t_pr <- best[2]; t_ex <- best[3]
  say(sprintf("  n=%d: getMeanVar %s, getExpect x %d %s, identical %s", n, fmt_time(t_mv),
              n * (n + 3) / 2, fmt_time(t_ex), same))
  data.frame(n = n, calls = n * (n + 3) / 2, t_mv = t_mv, t_ex = t_ex, t_pr = t_pr,
             identical = same)
})
meanvar_results <- do.call(rbind, meanvar_rows)
cat("getMeanVar identical() to the getExpect assembly:",
    paste(sprintf("n=%d %s", meanvar_results$n, meanvar_results$identical), collapse = ", "),
    "\n")

mv20 <- meanvar_results[meanvar_results$n == 20, ]
mv10 <- meanvar_results[meanvar_results$n == 10, ]
section <- c(
  "## B. `getMeanVar` against `getExpect` and `getprobab`", "",
  "Two-factor model (correlated factors, mixed one- and two-sided bounds), grid of",
  "order 15 (225 points). The assembly builds the same `tmean`/`tvar` in R from",
  "n(n+3)/2 `getExpect` calls (n means, n second moments, n(n-1)/2 mixed moments).",
  "Times are the fastest of all bench::mark runs over 5 alternating rounds of the",
  "three calls (the machine is shared; the fastest run is the least disturbed);",
  "the probability `prob` is computed once outside.", "",
  md_table(data.frame(
    n = meanvar_results$n,
    `getExpect calls` = meanvar_results$calls,
    `getExpect assembly` = fmt_time(meanvar_results$t_ex),
    `getMeanVar` = fmt_time(meanvar_results$t_mv),
    `speed-up` = fmt_ratio(meanvar_results$t_ex / meanvar_results$t_mv),
    `getprobab` = fmt_time(meanvar_results$t_pr),
    `getMeanVar / getprobab` = sprintf("%.2fx", meanvar_results$t_mv / meanvar_results$t_pr),
    `identical()` = meanvar_results$identical,
    check.names = FALSE)),
  sprintf(paste("Targets: at n = 20 getMeanVar is %s faster than the assembly (target >= 30x: %s);",
                "at n = 10 it costs %.2f times one probability (target <= 5x: %s).",
                "The results are bit-for-bit identical() to the assembly at every n: %s."),
          fmt_ratio(mv20$t_ex / mv20$t_mv), if (mv20$t_ex / mv20$t_mv >= 30) "met" else "missed",
          mv10$t_mv / mv10$t_pr, if (mv10$t_mv / mv10$t_pr <= 5) "met" else "missed",
          all(meanvar_results$identical)),
  "")
save_case("meanvar", meanvar_results, section)
