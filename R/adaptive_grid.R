#' Adaptive Gauss-Hermite grid for a rectangle of a factor model
#'
#' A grid over the latent factors centred and scaled at the mode of the
#' integrand, for the rectangle probabilities and truncated moments of the
#' factor model described in [truncated_moments()]. It is used exactly like a
#' grid from [mgauss_hermite()]: [getprobab()], [getExpect()] and
#' [getMeanVar()] take it unchanged.
#'
#' Every quantity computed over the grid is an integral over the factors
#' \eqn{f \sim N(m, \Sigma)} of \eqn{\phi(f; m, \Sigma) \prod_i p_i(f)} times
#' smooth terms, where \eqn{p_i(f)} is the probability of the interval of
#' coordinate \eqn{i} given \eqn{f}. When the rectangle lies in a tail, the
#' product of the \eqn{p_i} puts the mass of that integrand where a grid for
#' \eqn{N(m, \Sigma)} has few points. Following Liu and Pierce (1994), the
#' function finds the mode \eqn{\hat f} of the log of the integrand by Newton's
#' method (the log interval probabilities are accurate far into the tails,
#' and gradient and curvature are analytic), builds the tensor Gauss-Hermite
#' grid for \eqn{N(\hat f, V)}, with \eqn{V} the inverse of the curvature
#' there (pruned as [mgauss_hermite()] prunes, except that a `prune` that
#' would drop every point keeps those of the largest weight), and multiplies each weight by
#' the ratio of \eqn{\phi(f; m, \Sigma)} to the density of
#' \eqn{N(\hat f, V)} at its node.
#'
#' The search runs in the coordinates \eqn{f = m + A u}, \eqn{u \sim N(0, I)},
#' of the eigen-decomposition \eqn{\Sigma = A A^T}, with the directions of zero
#' variance left out. The log of the integrand is strictly concave there, so
#' the mode is unique. A singular `latent_cov` of rank \eqn{r} therefore gives
#' `order^r` points rather than `order^q`; a zero `latent_cov` gives the single
#' point `latent_mean` of weight 1.
#'
#' The grid assumes that the log of the integrand is close to quadratic on
#' the scale of its curvature at the mode. When a coordinate's `sd` is small
#' against its loadings, its interval probability is close to a step function
#' of the factors, the curvature at the mode describes only the step's edge,
#' and neither this grid nor a plain one converges quickly: compare the two,
#' and raise `order`.
#'
#' @inheritParams truncated_moments
#' @param order Number of Gauss-Hermite nodes per factor, a whole number
#'   from 1 to 500.
#' @return A list with `nodes`, a matrix with one row per grid point and one
#'   column per factor, and `weights`, a one-column matrix of the weights of
#'   the points. The weights carry the density ratio and need not sum to 1
#'   (0.745 for the tail example below): the grid integrates well where the
#'   rectangle's probability lies, not over the whole latent distribution.
#' @section Errors: The arguments are checked as in [truncated_moments()].
#'   When the mode cannot be found (the log-probability of the rectangle is
#'   not finite at the latent mean, the curvature of the log-integrand is not
#'   finite, or Newton's method does not converge), the error says so and
#'   names what to check: a rectangle of probability zero at working
#'   precision, or an `sd` vanishingly small against its loadings.
#' @references Liu, Q. and Pierce, D. A. (1994). A note on Gauss-Hermite
#'   quadrature. *Biometrika*, 81(3), 624-629.
#' @family grids
#' @export
#' @examples
#' # five coordinates all above 2: a tail of the one-factor model
#' lower <- rep(2, 5)
#' mu <- rep(0, 5)
#' sd <- rep(0.6, 5)
#' loadings <- matrix(0.8, 5)
#' grid <- adaptive_grid(20, lower, Inf, mu, sd, loadings)
#' getprobab(mu, sd, lower, rep(Inf, 5), loadings, grid)
#' # a plain grid of the same order is off in the third significant digit
#' getprobab(mu, sd, lower, rep(Inf, 5), loadings, mgauss_hermite(20, 0, diag(1), 0))
adaptive_grid <- function(order, lower, upper, mu, sd, loadings,
                          latent_mean = rep(0, ncol(loadings)),
                          latent_cov = diag(ncol(loadings)), prune = 0) {
  args <- check_moment_args(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                            order, prune)
  rule <- standard_normal_rule(args$order)
  factor_adaptive_grid(args$lower, args$upper, args$mu, args$sd, args$loadings,
                       args$latent_mean, args$latent_cov, rule$nodes, rule$weights,
                       args$prune)
}
