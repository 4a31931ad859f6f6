# Accuracy away from the origin: the C.2 box model moved by a constant. The
# truncated covariance does not depend on the shift, so the unshifted
# reference serves for every shift.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("location shift")
shift_results <- local({
  m <- equicorrelated(5); ref <- reference_tensor(m, rep(-1, 5), rep(3, 5), k = 200, R = 10)
  do.call(rbind, lapply(c(0, 1e2, 1e4, 1e6), function(shift) {
    ms <- m; ms$mu <- rep(shift, 5)
    q <- qm_moments(ms, rep(shift - 1, 5), rep(shift + 3, 5), 60)
    tm <- truncated_moments(rep(shift - 1, 5), rep(shift + 3, 5), ms$mu, ms$sd, ms$loadings,
                            order = 60, adaptive = FALSE)
    set.seed(1)
    mt <- MomTrunc::meanvarTMD(rep(shift - 1, 5), rep(shift + 3, 5), ms$mu, marginal(ms)$cov,
                               dist = "normal")
    data.frame(shift = shift,
               q_mean = max(abs(drop(q$mean) - shift - ref$mean)), q_cov = max(abs(q$cov - ref$cov)),
               tm_mean = max(abs(tm$mean - shift - ref$mean)), tm_cov = max(abs(tm$cov - ref$cov)),
               mt_mean = max(abs(drop(mt$mean) - shift - ref$mean)),
               mt_cov = max(abs(mt$varcov - ref$cov)))
  }))
})
section <- c(
  "## C.5 Accuracy away from the origin", "",
  "The n = 5 box model of C.2 with every mean and bound moved by the same shift;",
  "the truncated covariance does not change, so the unshifted Gauss-Legendre",
  "reference serves throughout. quadmom at order 60 on the plain grid (1e-10 when",
  "unshifted). The low-level chain (`getprobab` + `getMeanVar`) forms the covariance",
  "as E[X X'] - E[X] E[X]', which loses about log10(shift^2 / variance) digits;",
  "`truncated_moments()` centres the model at its marginal mean and sums the law",
  "of total covariance. MomTrunc (one seeded run) for comparison.", "",
  md_table(data.frame(
    shift = format(shift_results$shift, scientific = FALSE, big.mark = ",", trim = TRUE),
    `chain mean error` = fmt_err(shift_results$q_mean),
    `chain cov error` = fmt_err(shift_results$q_cov),
    `truncated_moments() mean error` = fmt_err(shift_results$tm_mean),
    `truncated_moments() cov error` = fmt_err(shift_results$tm_cov),
    `MomTrunc mean error` = fmt_err(shift_results$mt_mean),
    `MomTrunc cov error` = fmt_err(shift_results$mt_cov),
    check.names = FALSE)))
save_case("shift", shift_results, section)
