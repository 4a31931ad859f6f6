# Truncated mean and covariance of the equicorrelated model on the box [-1, 3].
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("equicorrelated box: mean and covariance")
box_state <- list(mtm = TRUE, mt = TRUE)
box_rows <- lapply(c(5L, 8L, 10L, 15L), function(n) {
  m <- equicorrelated(n); mg <- marginal(m)
  lower <- rep(-1, n); upper <- rep(3, n)
  ref <- reference_one_factor(m, lower, upper, breaks = seq(-12, 12, by = 2))
  check <- reference_tensor(m, lower, upper, k = 200, R = 10)
  ref_gap <- moment_error(check$mean, check$cov, ref)
  objs <- list(mu = mg$mean, S = mg$cov, lower = lower, upper = upper)
  peer <- function(key, pkg, code) {
    if (!box_state[[key]]) return(list(ok = FALSE, seconds = NA, err = NA, tried = FALSE))
    r <- run_limited(code, objs, peer_limit, setup = sprintf('loadNamespace("%s")', pkg))
    if (!r$ok) box_state[[key]] <<- FALSE
    err <- if (r$ok) moment_error(r$result$mean, r$result$cov, ref) else NA
    list(ok = r$ok, seconds = r$seconds, err = err, tried = TRUE)
  }
  mtm <- peer("mtm", "tmvtnorm", moment_peer_code$tmvtnorm)
  mt <- peer("mt", "MomTrunc", moment_peer_code$MomTrunc)
  errors <- vapply(orders_1d, function(o) {
    q <- qm_moments(m, lower, upper, o); moment_error(q$mean, q$cov, ref)
  }, numeric(1))
  peer_best <- suppressWarnings(min(c(mtm$err, mt$err), na.rm = TRUE))
  o_peer <- if (is.finite(peer_best)) first_order(orders_1d, errors, peer_best) else NA
  o_8 <- first_order(orders_1d, errors, 1e-8)
  qt <- function(o) if (is.na(o)) NA else time_fast(function() qm_moments(m, lower, upper, o), 0.2)
  q_peer <- qt(o_peer); q_8 <- qt(o_8)
  say(sprintf("  n=%d: mtmvnorm %s, MomTrunc %s, quadmom order %s %s, order %s %s", n,
              fmt_time(mtm$seconds), fmt_time(mt$seconds), o_peer, fmt_time(q_peer), o_8,
              fmt_time(q_8)))
  data.frame(n = n, ref_gap = ref_gap,
             t_mtm = mtm$seconds, e_mtm = mtm$err, s_mtm = if (mtm$ok) "ok" else if (mtm$tried) "timeout" else "skipped",
             t_mt = mt$seconds, e_mt = mt$err, s_mt = if (mt$ok) "ok" else if (mt$tried) "timeout" else "skipped",
             o_peer = o_peer, q_peer = q_peer, e_peer = errors[match(o_peer, orders_1d)],
             o_8 = o_8, q_8 = q_8, e_8 = errors[match(o_8, orders_1d)])
})
box_results <- do.call(rbind, box_rows)
b <- box_results
peer_cell <- function(t, e, s) ifelse(s == "ok", sprintf("%s / %s", fmt_time(t), fmt_err(e)),
                                ifelse(s == "timeout", sprintf("> %d s (stopped)", peer_limit),
                                       "not run"))
section <- c(
  "## C.2 Equicorrelated box [-1, 3] (mean and covariance)", "",
  "Correlation 0.5, every coordinate truncated to [-1, 3]. Reference: integrate()",
  "over the factor of the conditional moments, one integral per entry (rel.tol",
  "1e-12, absolute tolerance 0); *ref check* is its largest difference from an",
  "independent 200-point Gauss-Legendre rule on [-10, 10]. Error = the largest",
  "absolute error over the mean vector and the covariance matrix. Peers run once",
  sprintf("each in a child process stopped after %d s (a size is not tried once a", peer_limit),
  "smaller one was stopped). quadmom = `mgauss_hermite` + `getprobab` + `getMeanVar`,",
  "timed together (bench::mark median); orders chosen as in C.1 against the more",
  "accurate finished peer.", "",
  md_table(data.frame(
    n = b$n, `ref check` = fmt_err(b$ref_gap),
    `tmvtnorm::mtmvnorm` = peer_cell(b$t_mtm, b$e_mtm, b$s_mtm),
    `MomTrunc::meanvarTMD` = peer_cell(b$t_mt, b$e_mt, b$s_mt),
    `quadmom @ peer` = ifelse(is.na(b$o_peer), "-", sprintf("%s: %s / %s", b$o_peer, fmt_time(b$q_peer), fmt_err(b$e_peer))),
    `quadmom @ 1e-8` = sprintf("%s: %s / %s", b$o_8, fmt_time(b$q_8), fmt_err(b$e_8)),
    `vs mtmvnorm @ peer / @ 1e-8` = sprintf("%s / %s", fmt_ratio(b$t_mtm / b$q_peer), fmt_ratio(b$t_mtm / b$q_8)),
    `vs MomTrunc @ peer / @ 1e-8` = sprintf("%s / %s", fmt_ratio(b$t_mt / b$q_peer), fmt_ratio(b$t_mt / b$q_8)),
    check.names = FALSE)),
  "Cells are *time / error*; quadmom cells are *order: time / error*; ratios are peer time / quadmom time.", "")
save_case("box", box_results, section)
