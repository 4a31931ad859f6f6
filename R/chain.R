# The chain of the low-level routines for one model on one grid: the
# probability of the rectangle by getprobab(), then the truncated mean and
# covariance by getMeanVar() with that probability as its divisor. Tests, the
# demo, the vignette and the benchmarks call this rather than re-typing it.
grid_chain <- function(grid, lower, upper, mu, sd, loadings) {
  prob <- getprobab(mu, sd, lower, upper, loadings, grid)
  moments <- getMeanVar(lower, upper, mu, sd, prob, loadings, matrix(0), grid$weights,
                        grid$nodes)
  list(prob = prob, mean = moments$tmean[, 1], cov = moments$tvar)
}
