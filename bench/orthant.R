# Equicorrelated orthant: P(X < 0) for correlation 0.5, exactly 1/(n+1).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("equicorrelated orthant")
orthant_rows <- lapply(c(5L, 10L, 20L, 50L, 100L), function(n) {
  m <- equicorrelated(n); mg <- marginal(m)
  lower <- rep(-Inf, n); upper <- rep(0, n); exact <- 1 / (n + 1)
  peer_err <- function(t) stats::median(abs(unlist(attr(t, "values")) - exact))
  t_gb <- time_slow(function() mvtnorm::pmvnorm(lower, upper, mg$mean, sigma = mg$cov), 3)
  t_gbt <- time_slow(function() mvtnorm::pmvnorm(lower, upper, mg$mean, sigma = mg$cov,
                                                 algorithm = gb_tight), if (n >= 50) 1 else 3)
  t_tn <- time_slow(function() TruncatedNormal::pmvnorm(mg$mean, mg$cov, lb = lower, ub = upper),
                    if (n >= 50) 1 else 3)
  errors <- vapply(orders_1d, function(o) qm_prob(m, lower, upper, o) - exact, numeric(1))
  e_gb <- peer_err(t_gb)
  o_peer <- first_order(orders_1d, errors, e_gb)
  o_8 <- first_order(orders_1d, errors, 1e-8)
  qt <- function(o) if (is.na(o)) NA else time_fast(function() qm_prob(m, lower, upper, o), 0.2)
  q_peer <- qt(o_peer); q_8 <- qt(o_8)
  say(sprintf("  n=%d: pmvnorm %s err %.1e; quadmom order %s %s, order %s %s", n,
              fmt_time(t_gb), e_gb, o_peer, fmt_time(q_peer), o_8, fmt_time(q_8)))
  data.frame(n = n, t_gb = t_gb, e_gb = e_gb, t_gbt = t_gbt, e_gbt = peer_err(t_gbt),
             t_tn = t_tn, e_tn = peer_err(t_tn),
             o_peer = o_peer, q_peer = q_peer, e_peer = errors[match(o_peer, orders_1d)],
             o_8 = o_8, q_8 = q_8, e_8 = errors[match(o_8, orders_1d)])
})
orthant_results <- do.call(rbind, orthant_rows)
o <- orthant_results
section <- c(
  "## C.1 Equicorrelated orthant (probability)", "",
  "Correlation 0.5, all upper bounds 0: one factor with loading sqrt(0.5) and sd",
  "sqrt(0.5); the exact probability 1/(n+1) is the reference. Peers: mvtnorm::pmvnorm",
  "with its default GenzBretz() (abseps 1e-3, maxpts 25000) and with",
  "GenzBretz(maxpts = 2e5, abseps = 1e-5), and TruncatedNormal::pmvnorm (defaults).",
  "Peer times are medians of 3 seeded runs (1 run at n >= 50 for the slower two),",
  "errors the median absolute error over those runs. quadmom = `mgauss_hermite` +",
  "`getprobab` on a 1-d grid; *order @ peer* is the smallest order from which",
  "quadmom's error stays below pmvnorm's default error, *order @ 1e-8* the same",
  "for 1e-8. Speed-ups are pmvnorm(default) time / quadmom time.", "",
  md_table(data.frame(
    n = o$n,
    `pmvnorm` = sprintf("%s / %s", fmt_time(o$t_gb), fmt_err(o$e_gb)),
    `pmvnorm 1e-5` = sprintf("%s / %s", fmt_time(o$t_gbt), fmt_err(o$e_gbt)),
    `TruncatedNormal` = sprintf("%s / %s", fmt_time(o$t_tn), fmt_err(o$e_tn)),
    `quadmom @ peer` = sprintf("%s: %s / %s", o$o_peer, fmt_time(o$q_peer), fmt_err(abs(o$e_peer))),
    `speed-up` = fmt_ratio(o$t_gb / o$q_peer),
    `quadmom @ 1e-8` = sprintf("%s: %s / %s", o$o_8, fmt_time(o$q_8), fmt_err(abs(o$e_8))),
    `speed-up ` = fmt_ratio(o$t_gb / o$q_8),
    check.names = FALSE)),
  "Cells are *time / absolute error*; quadmom cells are *order: time / error*.", "")
save_case("orthant", orthant_results, section)
