# Accuracy to a tolerance: the cost of the default (order = NULL, tol = 1e-8)
# on easy models against a fixed adaptive grid of order 20, and on strongly
# loaded models its time and true error against mvtnorm and tmvtnorm.
# Run on its own after `make install`: Rscript bench/accuracy.R
local({
  here <- if (file.exists("bench/common.R")) "bench" else "."
  source(file.path(here, "common.R"))
})
suppressPackageStartupMessages(library(quadmom))

one_factor <- function(n, ratio) {
  mu <- c(0, 0.3, -0.2, seq(-0.5, 0.4, length.out = n))[seq_len(n)]
  list(n = n, mu = mu, sd = rep(ratio, n), loadings = matrix(1, n, 1),
       latent_mean = 0, latent_cov = diag(1))
}

# The reference integrals split at the crossings of the bounds, where the
# integrand has its sharp edges.
reference <- function(m, lower, upper) {
  crossings <- c(lower - m$mu, upper - m$mu)
  crossings <- crossings[is.finite(crossings)]
  reference_one_factor(m, lower, upper, breaks = sort(unique(c(seq(-14, 26, 1), crossings))),
                       rel.tol = 1e-10)
}

ours <- function(m, lower, upper, ...) {
  truncated_moments(lower, upper, m$mu, m$sd, m$loadings, m$latent_mean, m$latent_cov, ...)
}

say("easy models")
easy <- list()
for (n in c(3L, 10L, 50L)) for (b in list(c(-1, 1), c(0, Inf), c(1.5, Inf))) {
  m <- one_factor(n, 1)
  lower <- rep(b[1], n); upper <- rep(b[2], n)
  t_default <- time_fast(function() ours(m, lower, upper), 0.2)
  # the compiled grid of order 20 alone, as truncated_moments(order = 20) was
  # before it estimated its error
  rule <- quadmom:::standard_normal_rule(20)
  t_fixed <- time_fast(function() {
    quadmom:::factor_moments(lower, upper, m$mu, m$sd, m$loadings, 0, diag(1), rule$nodes,
                             rule$weights, 0, TRUE, TRUE)
  }, 0.2)
  tm <- ours(m, lower, upper)
  easy[[length(easy) + 1]] <- data.frame(
    n = n, rectangle = sprintf("(%g, %g)", b[1], b[2]), method = tm$method,
    evaluations = tm$evaluations, default = fmt_time(t_default),
    `order 20` = fmt_time(t_fixed), ratio = fmt_ratio(t_default / t_fixed), check.names = FALSE)
}

say("strongly loaded models")
hard <- list()
for (ratio in c(1, 0.3, 0.1, 0.03)) for (b in list(c(-1, 1), c(1.5, Inf))) {
  n <- 10L
  m <- one_factor(n, ratio)
  lower <- rep(b[1], n); upper <- rep(b[2], n)
  ref <- reference(m, lower, upper)
  tm <- suppressWarnings(ours(m, lower, upper))
  t_ours <- time_slow(function() suppressWarnings(ours(m, lower, upper)), 3)
  sigma <- tcrossprod(m$loadings) + diag(m$sd^2)
  t_pmv <- time_slow(function() mvtnorm::pmvnorm(lower, upper, m$mu, sigma = sigma,
                                                 algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-10, releps = 0)), 3)
  p_pmv <- stats::median(unlist(attr(t_pmv, "values")))
  t_mt <- time_slow(function() tmvtnorm::mtmvnorm(m$mu, sigma, lower, upper), 1)
  mt <- attr(t_mt, "values")[[1]]
  hard[[length(hard) + 1]] <- data.frame(
    `sd / loading` = ratio, rectangle = sprintf("(%g, %g)", b[1], b[2]),
    method = tm$method, evaluations = tm$evaluations, time = fmt_time(t_ours),
    `prob error` = fmt_err(abs(tm$prob / ref$prob - 1)),
    `estimated` = fmt_err(tm$error$prob / tm$prob),
    `moment error` = fmt_err(moment_error(tm$mean, tm$cov, ref)),
    `pmvnorm time` = fmt_time(t_pmv), `pmvnorm error` = fmt_err(abs(p_pmv / ref$prob - 1)),
    `mtmvnorm time` = fmt_time(t_mt),
    `mtmvnorm error` = fmt_err(moment_error(mt$tmean, mt$tvar, ref)), check.names = FALSE)
}

cat("## Accuracy to a tolerance\n\n",
    "Easy models (one factor, sd / loading = 1): the default (`tol = 1e-8`, with its argument checks) against the compiled adaptive grid of order 20 alone (target: at most 3x).\n\n",
    sep = "")
cat(md_table(do.call(rbind, easy)), sep = "\n")
cat("Strongly loaded models (one factor, n = 10): time and true error of the default against mvtnorm::pmvnorm (GenzBretz, 1e6 points) and tmvtnorm::mtmvnorm; errors relative for the probability, absolute for the moments, against integrate() split at the edges (to 1e-10).\n\n")
cat(md_table(do.call(rbind, hard)), sep = "\n")
