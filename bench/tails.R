# Far tails: the equicorrelated model above lower bounds 3, 4 and 6, and
# univariate truncated normals on intervals far from the mean.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("far tails")
tail_rows <- list(); tail_moment_rows <- list()
for (a in c(3, 4, 6)) for (n in c(5L, 10L, 20L)) {
  m <- equicorrelated(n); mg <- marginal(m)
  lower <- rep(a, n); upper <- rep(Inf, n)
  # The integrand sits far out on the factor axis: integrate() piecewise out
  # to 30, and a 400-point Gauss-Legendre rule on [-16, 16] for the moments.
  p_ref <- prob_one_factor(m, lower, upper)
  ref <- reference_tensor(m, lower, upper, k = 400, R = 16)
  rel <- function(p) abs(p / p_ref - 1)
  t_gb <- time_slow(function() mvtnorm::pmvnorm(lower, upper, mg$mean, sigma = mg$cov), 3)
  t_tn <- time_slow(function() TruncatedNormal::pmvnorm(mg$mean, mg$cov, lb = lower,
                                                        ub = upper), 3)
  e_gb <- stats::median(rel(unlist(attr(t_gb, "values"))))
  e_tn <- stats::median(rel(unlist(attr(t_tn, "values"))))
  errs <- vapply(orders_1d, function(o) rel(qm_prob(m, lower, upper, o)), numeric(1))
  o_peer <- first_order(orders_1d, errs, min(e_gb, e_tn)); o_8 <- first_order(orders_1d, errs, 1e-8)
  qt <- function(o) if (is.na(o)) NA else time_fast(function() qm_prob(m, lower, upper, o), 0.2)
  tail_rows[[length(tail_rows) + 1]] <- data.frame(
    a = a, n = n, p = p_ref, ref_gap = rel(ref$prob), t_gb = t_gb, e_gb = e_gb,
    t_tn = t_tn, e_tn = e_tn, o_peer = o_peer, q_peer = qt(o_peer),
    e_peer = errs[match(o_peer, orders_1d)], o_8 = o_8, q_8 = qt(o_8),
    e_8 = errs[match(o_8, orders_1d)])
  if (n == 5L) {
    t_mtm <- time_slow(function() tmvtnorm::mtmvnorm(mean = mg$mean, sigma = mg$cov,
                                                     lower = lower, upper = upper), 1)
    r_mtm <- attr(t_mtm, "values")[[1]]
    t_mt <- time_slow(function() MomTrunc::meanvarTMD(lower, upper, mg$mean, mg$cov,
                                                      dist = "normal"), 1)
    r_mt <- attr(t_mt, "values")[[1]]
    e_mtm <- moment_error(r_mtm$tmean, r_mtm$tvar, ref)
    e_mt <- moment_error(r_mt$mean, r_mt$varcov, ref)
    merrs <- vapply(orders_1d, function(o) {
      q <- qm_moments(m, lower, upper, o); moment_error(q$mean, q$cov, ref)
    }, numeric(1))
    mo_peer <- first_order(orders_1d, merrs, min(e_mtm, e_mt))
    mo_8 <- first_order(orders_1d, merrs, 1e-8)
    qm <- function(o) if (is.na(o)) NA else time_fast(function() qm_moments(m, lower, upper, o), 0.2)
    tail_moment_rows[[length(tail_moment_rows) + 1]] <- data.frame(
      a = a, n = n, t_mtm = t_mtm, e_mtm = e_mtm, t_mt = t_mt, e_mt = e_mt,
      o_peer = mo_peer, q_peer = qm(mo_peer), e_peer = merrs[match(mo_peer, orders_1d)],
      o_8 = mo_8, q_8 = qm(mo_8), e_8 = merrs[match(mo_8, orders_1d)])
  }
  say(sprintf("  lower %g, n=%d done", a, n))
}
tail_results <- do.call(rbind, tail_rows)
tail_moment_results <- do.call(rbind, tail_moment_rows)

# Univariate intervals, of a standard normal and of mean 1 and sd 0.1. Reference: the standardised
# variable measured from the bound nearer the mean, t >= 0 with density
# proportional to exp(-c t - t^2 / 2) (c the distance of that bound from the
# mean in sd units), integrated in u = max(c, 1) t; no distribution function
# is subtracted anywhere.
univariate_reference <- function(lower, upper, mu, sd) {
  al <- (lower - mu) / sd; be <- (upper - mu) / sd
  if (al < 0 && be > 0) {
    breaks <- sort(unique(c(max(al, -40), -5, 0, 5, min(be, 40))))
    breaks <- breaks[breaks >= max(al, -40) & breaks <= min(be, 40)]
    mom <- function(k, c0 = 0) integrate_pieces(function(z) (z - c0)^k * stats::dnorm(z), breaks, 1e-13)
    z0 <- mom(0); ez <- mom(1) / z0; vz <- mom(2, ez) / z0
    return(c(mean = mu + sd * ez, var = sd^2 * vz))
  }
  from_lower <- al >= 0
  c0 <- if (from_lower) al else -be
  width <- be - al
  s <- max(c0, 1)
  top <- min(width * s, 60 * s)
  breaks <- unique(c(0, pmin(c(0.5, 2, 8, 20, 40), top), top))
  dens <- function(u) exp(-c0 * u / s - (u / s)^2 / 2)
  mom <- function(k, c1 = 0) integrate_pieces(function(u) (u / s - c1)^k * dens(u), breaks, 1e-13)
  z0 <- mom(0); et <- mom(1) / z0; vt <- mom(2, et) / z0
  ez <- if (from_lower) al + et else be - et
  c(mean = mu + sd * ez, var = sd^2 * vt)
}
univariate_cases <- list(c(10, 11, 0, 1), c(-31.571, -6.379, 0, 1), c(40, Inf, 0, 1),
                         c(10, 11, 1, 0.1), c(-31.571, -6.379, 1, 0.1), c(40, Inf, 1, 0.1),
                         c(0, 1, 1, 0.1))
univariate_rows <- lapply(univariate_cases, function(iv) {
  ref <- univariate_reference(iv[1], iv[2], iv[3], iv[4])
  tn <- c(truncnorm::etruncnorm(iv[1], iv[2], iv[3], iv[4]),
          truncnorm::vtruncnorm(iv[1], iv[2], iv[3], iv[4]))
  qm <- tryCatch({
    m1 <- univariatequadmom(1, iv[3], iv[1], iv[2], iv[4])
    m2 <- univariatequadmom(2, iv[3], iv[1], iv[2], iv[4])
    c(m1, m2 - m1^2)
  }, error = function(e) conditionMessage(e))
  relerr <- function(x) if (is.character(x)) c(NA, NA) else abs(x / ref - 1)
  data.frame(interval = sprintf("(%g, %g), mean %g, sd %g", iv[1], iv[2], iv[3], iv[4]),
             ref_mean = ref[["mean"]], ref_var = ref[["var"]],
             tn_mean = tn[1], tn_var = tn[2], tn_em = relerr(tn)[1], tn_ev = relerr(tn)[2],
             qm = if (is.character(qm)) sprintf("error: \"%s\"", qm) else
               sprintf("%.10g, %.6g", qm[1], qm[2]),
             qm_em = relerr(qm)[1], qm_ev = relerr(qm)[2])
})
univariate_results <- do.call(rbind, univariate_rows)

t4 <- tail_results; tm <- tail_moment_results; u <- univariate_results
section <- c(
  "## C.4 Far tails", "",
  "Equicorrelated model (correlation 0.5), every coordinate above the lower bound,",
  "no upper bound. Errors are **relative** errors of the probability. Reference:",
  "integrate() over the factor in unit pieces out to 30 (rel.tol 1e-12, absolute",
  "tolerance 0); *ref check* = relative gap to a 400-point Gauss-Legendre rule on",
  "[-16, 16]. quadmom orders as in C.1, against the better of the two peers.", "",
  md_table(data.frame(
    bound = t4$a, n = t4$n, probability = sprintf("%.4e", t4$p), `ref check` = fmt_err(t4$ref_gap),
    `pmvnorm` = sprintf("%s / %s", fmt_time(t4$t_gb), fmt_err(t4$e_gb)),
    `TruncatedNormal` = sprintf("%s / %s", fmt_time(t4$t_tn), fmt_err(t4$e_tn)),
    `quadmom @ peer` = sprintf("%s: %s / %s", t4$o_peer, fmt_time(t4$q_peer), fmt_err(t4$e_peer)),
    `quadmom @ 1e-8` = sprintf("%s: %s / %s", t4$o_8, fmt_time(t4$q_8), fmt_err(t4$e_8)),
    `pmvnorm / quadmom @ 1e-8` = fmt_ratio(t4$t_gb / t4$q_8),
    check.names = FALSE)),
  "Mean and covariance in the tail at n = 5 (absolute error, reference the Gauss-Legendre rule):", "",
  md_table(data.frame(
    bound = tm$a, n = tm$n,
    `tmvtnorm::mtmvnorm` = sprintf("%s / %s", fmt_time(tm$t_mtm), fmt_err(tm$e_mtm)),
    `MomTrunc::meanvarTMD` = sprintf("%s / %s", fmt_time(tm$t_mt), fmt_err(tm$e_mt)),
    `quadmom @ peer` = sprintf("%s: %s / %s", tm$o_peer, fmt_time(tm$q_peer), fmt_err(tm$e_peer)),
    `quadmom @ 1e-8` = sprintf("%s: %s / %s", tm$o_8, fmt_time(tm$q_8), fmt_err(tm$e_8)),
    check.names = FALSE)),
  "Univariate truncated normal: quadmom's `univariatequadmom`",
  "(variance as the second raw moment minus the squared mean) against",
  "truncnorm::etruncnorm / vtruncnorm. Reference: integrate() of the density",
  "measured from the bound nearer the mean and rescaled to the tail's own",
  "length scale, so that nothing underflows and no probabilities are subtracted.",
  "Errors are relative. An interval whose probability underflows to zero in",
  "double precision (beyond about 38 sd from the mean) is refused.", "",
  md_table(data.frame(
    interval = u$interval, `reference mean, var` = sprintf("%.10g, %.6g", u$ref_mean, u$ref_var),
    `truncnorm mean, var` = sprintf("%.10g, %.6g", u$tn_mean, u$tn_var),
    `truncnorm error` = sprintf("%s, %s", fmt_err(u$tn_em), fmt_err(u$tn_ev)),
    `quadmom mean, var` = u$qm,
    `quadmom error` = sprintf("%s, %s", fmt_err(u$qm_em), fmt_err(u$qm_ev)),
    check.names = FALSE)))
save_case("tails", list(tails = tail_results, moments = tail_moment_results,
                        univariate = univariate_results), section)
