# A two-factor model with n = 20 and mixed one- and two-sided bounds.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("two-factor model, n = 20")
tf_n <- 20L
tf_model <- two_factor(tf_n); tf_bounds <- mixed_bounds(tf_n)
two_factor_results <- local({
  m <- tf_model; lower <- tf_bounds$lower; upper <- tf_bounds$upper; mg <- marginal(m)
  # References: the probability by nested integrate() over the whitened factors,
  # the moments by a 160-point tensor Gauss-Legendre rule, each checked against
  # a second computation.
  A <- t(chol(m$latent_cov))
  cond_prob <- function(z1, z2) {
    f <- cbind(z1, z2) %*% t(A)
    M <- t(f %*% t(m$loadings)) + m$mu; K <- length(z2)
    P <- matrix(cond_pieces(M, matrix(m$sd, m$n, K), matrix(lower, m$n, K),
                            matrix(upper, m$n, K))$P, m$n, K)
    apply(P, 2, prod) * stats::dnorm(z1) * stats::dnorm(z2)
  }
  inner <- function(z1) vapply(z1, function(a) stats::integrate(
    function(z2) cond_prob(rep(a, length(z2)), z2), -9, 9, rel.tol = 1e-12,
    abs.tol = 0, subdivisions = 1000L)$value, numeric(1))
  p_ref <- stats::integrate(inner, -9, 9, rel.tol = 1e-11, abs.tol = 0)$value
  ref <- reference_tensor(m, lower, upper, k = 160, R = 10)
  ref2 <- reference_tensor(m, lower, upper, k = 120, R = 9)
  ref_gap_p <- abs(ref$prob - p_ref)
  ref_gap_m <- moment_error(ref2$mean, ref2$cov, ref)

  peer_err <- function(t) stats::median(abs(unlist(attr(t, "values")) - p_ref))
  t_gb <- time_slow(function() mvtnorm::pmvnorm(lower, upper, mg$mean, sigma = mg$cov), 3)
  t_gbt <- time_slow(function() mvtnorm::pmvnorm(lower, upper, mg$mean, sigma = mg$cov,
                                                 algorithm = gb_tight), 3)
  t_tn <- time_slow(function() TruncatedNormal::pmvnorm(mg$mean, mg$cov, lb = lower,
                                                        ub = upper), 3)
  e_gb <- peer_err(t_gb)
  p_err <- vapply(orders_2d, function(o) qm_prob(m, lower, upper, o) - p_ref, numeric(1))
  m_err <- vapply(orders_2d, function(o) {
    q <- qm_moments(m, lower, upper, o); moment_error(q$mean, q$cov, ref)
  }, numeric(1))
  po_peer <- first_order(orders_2d, p_err, e_gb); po_8 <- first_order(orders_2d, p_err, 1e-8)
  mo_4 <- first_order(orders_2d, m_err, 1e-4); mo_8 <- first_order(orders_2d, m_err, 1e-8)
  qp <- function(o) if (is.na(o)) NA else time_fast(function() qm_prob(m, lower, upper, o), 0.2)
  qm <- function(o) if (is.na(o)) NA else time_fast(function() qm_moments(m, lower, upper, o), 0.2)

  # Mean and covariance peers: tried with the same limit as C.2, unless C.2
  # (box.R, when its results are saved) had to stop them at a smaller n.
  box <- read_case("box")$results
  stopped_in_box <- function(status) !is.null(box) && any(box[[status]] == "timeout")
  objs <- list(mu = mg$mean, S = mg$cov, lower = lower, upper = upper)
  peer <- function(key, pkg, code) {
    if (stopped_in_box(paste0("s_", key))) {
      return(list(status = sprintf("not run (stopped at n = %d in C.2)",
                                   min(box$n[box[[paste0("s_", key)]] == "timeout"])),
                  seconds = NA))
    }
    r <- run_limited(code, objs, peer_limit, setup = sprintf('loadNamespace("%s")', pkg))
    if (!r$ok) return(list(status = sprintf("> %d s (stopped)", peer_limit), seconds = NA))
    list(status = sprintf("%s / %s", fmt_time(r$seconds),
                          fmt_err(moment_error(r$result$mean, r$result$cov, ref))),
         seconds = r$seconds)
  }
  mtm <- peer("mtm", "tmvtnorm", moment_peer_code$tmvtnorm)
  mt <- peer("mt", "MomTrunc", moment_peer_code$MomTrunc)

  tf <- list(p_ref = p_ref, ref_gap_p = ref_gap_p, ref_gap_m = ref_gap_m,
             t_gb = t_gb, e_gb = e_gb, t_gbt = t_gbt, e_gbt = peer_err(t_gbt),
             t_tn = t_tn, e_tn = peer_err(t_tn),
             po_peer = po_peer, qp_peer = qp(po_peer), pe_peer = abs(p_err[match(po_peer, orders_2d)]),
             po_8 = po_8, qp_8 = qp(po_8), pe_8 = abs(p_err[match(po_8, orders_2d)]),
             mo_4 = mo_4, qm_4 = qm(mo_4), me_4 = m_err[match(mo_4, orders_2d)],
             mo_8 = mo_8, qm_8 = qm(mo_8), me_8 = m_err[match(mo_8, orders_2d)],
             mtm = mtm$status, mt = mt$status, t_mtm = mtm$seconds, t_mt = mt$seconds)
  say(sprintf("  probability %.6g; pmvnorm %s; quadmom order %s %s", p_ref, fmt_time(t_gb),
              po_peer, fmt_time(tf$qp_peer)))
  tf
})
tf <- two_factor_results
section <- c(
  "## C.3 Two-factor model, n = 20, mixed bounds", "",
  "Loadings drawn once (seeded) in [0.3, 0.8] and [-0.5, 0.5], factor correlation",
  "0.3, residual sd 0.6; a third of the coordinates bounded below only, a third",
  "above only, a third on both sides. quadmom uses a 2-d grid of order^2 points.",
  sprintf(paste("Reference probability %.10g by nested integrate() over the whitened factors",
                "(differs by %.1e from a 160 x 160 Gauss-Legendre rule); reference moments",
                "by that Gauss-Legendre rule (differs by %.1e from a 120 x 120 one)."),
          tf$p_ref, tf$ref_gap_p, tf$ref_gap_m), "",
  md_table(data.frame(
    method = c("mvtnorm::pmvnorm, default", "mvtnorm::pmvnorm, abseps 1e-5",
               "TruncatedNormal::pmvnorm",
               sprintf("quadmom, order %s (@ pmvnorm's error)", tf$po_peer),
               sprintf("quadmom, order %s (@ 1e-8)", tf$po_8)),
    time = fmt_time(c(tf$t_gb, tf$t_gbt, tf$t_tn, tf$qp_peer, tf$qp_8)),
    `abs. error` = fmt_err(c(tf$e_gb, tf$e_gbt, tf$e_tn, tf$pe_peer, tf$pe_8)),
    `pmvnorm time / time` = fmt_ratio(tf$t_gb / c(tf$t_gb, tf$t_gbt, tf$t_tn, tf$qp_peer, tf$qp_8)),
    check.names = FALSE)),
  "Mean and covariance (error = largest absolute error over mean and covariance):", "",
  md_table(data.frame(
    method = c("tmvtnorm::mtmvnorm", "MomTrunc::meanvarTMD",
               sprintf("quadmom, order %s (@ 1e-4, the peers' error in C.2)", tf$mo_4),
               sprintf("quadmom, order %s (@ 1e-8)", tf$mo_8)),
    `time / error` = c(tf$mtm, tf$mt, sprintf("%s / %s", fmt_time(tf$qm_4), fmt_err(tf$me_4)),
                       sprintf("%s / %s", fmt_time(tf$qm_8), fmt_err(tf$me_8))),
    `mtmvnorm time / time` = c("-", "-", fmt_ratio(tf$t_mtm / tf$qm_4), fmt_ratio(tf$t_mtm / tf$qm_8)),
    `meanvarTMD time / time` = c("-", "-", fmt_ratio(tf$t_mt / tf$qm_4), fmt_ratio(tf$t_mt / tf$qm_8)),
    check.names = FALSE)))
save_case("two_factor", two_factor_results, section)
