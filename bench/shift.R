# Accuracy away from the origin: the C.2 box model moved by a constant. The
# truncated covariance does not depend on the shift, so the unshifted
# reference serves for every shift.
say("location shift")
shift_results <- local({
  m <- equicorrelated(5); ref <- reference_tensor(m, rep(-1, 5), rep(3, 5), k = 200, R = 10)
  do.call(rbind, lapply(c(0, 1e2, 1e4, 1e6), function(shift) {
    ms <- m; ms$mu <- rep(shift, 5)
    q <- qm_moments(ms, rep(shift - 1, 5), rep(shift + 3, 5), 60)
    set.seed(1)
    mt <- MomTrunc::meanvarTMD(rep(shift - 1, 5), rep(shift + 3, 5), ms$mu, marginal(ms)$cov,
                               dist = "normal")
    data.frame(shift = shift,
               q_mean = max(abs(drop(q$mean) - shift - ref$mean)), q_cov = max(abs(q$cov - ref$cov)),
               mt_mean = max(abs(drop(mt$mean) - shift - ref$mean)),
               mt_cov = max(abs(mt$varcov - ref$cov)))
  }))
})
section <- c(
  "## C.5 Accuracy away from the origin", "",
  "The n = 5 box model of C.2 with every mean and bound moved by the same shift;",
  "the truncated covariance does not change, so the unshifted Gauss-Legendre",
  "reference serves throughout. quadmom at order 60 (1e-10 when unshifted).",
  "getMeanVar forms the covariance as E[X X'] - E[X] E[X]', which loses about",
  "log10(shift^2 / variance) digits; MomTrunc (one seeded run) for comparison.", "",
  md_table(data.frame(
    shift = format(shift_results$shift, scientific = FALSE, big.mark = ",", trim = TRUE),
    `quadmom mean error` = fmt_err(shift_results$q_mean),
    `quadmom cov error` = fmt_err(shift_results$q_cov),
    `MomTrunc mean error` = fmt_err(shift_results$mt_mean),
    `MomTrunc cov error` = fmt_err(shift_results$mt_cov),
    check.names = FALSE)))
