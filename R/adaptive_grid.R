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
#' method (the log interval probabilities are computed in the tails with
#' `pnorm(log.p = TRUE)`, and gradient and curvature are analytic), builds
#' `mgauss_hermite(order, mode, V, prune)` with \eqn{V} the inverse of the
#' curvature there, and multiplies each weight by the ratio of
#' \eqn{\phi(f; m, \Sigma)} to the density of \eqn{N(\hat f, V)} at its node.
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
#' @return A list with `nodes`, a matrix with one row per grid point and one
#'   column per factor, and `weights`, a one-column matrix of the weights of
#'   the points. The weights carry the density ratio and need not sum to 1
#'   (0.745 for the tail example below): the grid integrates well where the
#'   rectangle's probability lies, not over the whole latent distribution.
#' @section Errors: The arguments are checked as in [truncated_moments()].
#'   When the mode cannot be found (the log-probability of the rectangle is
#'   not finite at the latent mean, the curvature of the log-integrand is not
#'   finite, or Newton's method does not converge), the error says so and
#'   suggests a plain grid.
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
  adaptive_grid_of(args)
}

# The adaptive grid for checked arguments (as returned by check_moment_args()).
adaptive_grid_of <- function(args) {
  root <- latent_root(args$latent_cov)
  r <- ncol(root)
  if (r == 0) {
    return(list(nodes = matrix(args$latent_mean, 1), weights = matrix(1)))
  }
  # Coordinate i has the interval (a_i - c_i'u, b_i - c_i'u) on the standard
  # scale given u.
  slopes <- args$loadings %*% root / args$sd
  centre <- as.vector(args$mu + args$loadings %*% args$latent_mean)
  a <- (args$lower - centre) / args$sd
  b <- (args$upper - centre) / args$sd

  mode <- latent_mode(a, b, slopes)
  chol_curvature <- mode$chol_curvature
  grid <- mgauss_hermite(args$order, mode$u, chol2inv(chol_curvature), args$prune)

  # log of phi(u; 0, I) / phi(u; mode, curvature^-1) at the nodes
  points <- nrow(grid$nodes)
  offset <- grid$nodes - rep(mode$u, each = points)
  log_ratio <- -sum(log(diag(chol_curvature))) - rowSums(grid$nodes^2) / 2 +
    rowSums((offset %*% t(chol_curvature))^2) / 2

  nodes <- grid$nodes %*% t(root) + rep(args$latent_mean, each = points)
  # Far out on a high-order rule the weights underflow to 0 while the ratio
  # overflows; on the log scale their product is the negligible number it is.
  list(nodes = nodes, weights = exp(log(grid$weights) + log_ratio))
}

# A q x r matrix A with A A' = latent_cov, leaving out the directions whose
# variance is zero up to rounding. The threshold lies above the ridge of
# 100 eps times the largest eigenvalue that check_latent_cov() may add.
latent_root <- function(latent_cov) {
  eig <- eigen(latent_cov, symmetric = TRUE)
  keep <- eig$values > 1000 * .Machine$double.eps * max(eig$values[1], 0)
  eig$vectors[, keep, drop = FALSE] %*% diag(sqrt(eig$values[keep]), sum(keep))
}

# The mode of g(u) = -u'u/2 + sum_i log P(a_i - c_i'u < Z < b_i - c_i'u), Z
# standard normal, with c_i the rows of `slopes`, and the Cholesky factor of
# the curvature -g'' there. g is strictly concave (each log interval
# probability is concave in its shift, and -u'u/2 has curvature I), so
# Newton's method with step halving from u = 0 finds the mode.
latent_mode <- function(a, b, slopes, max_steps = 100L) {
  u <- numeric(ncol(slopes))
  at <- log_integrand(u, a, b, slopes)
  if (!is.finite(at$value)) {
    mode_search_failed("the log-probability of the rectangle is not finite at the latent mean")
  }
  for (step in seq_len(max_steps)) {
    at <- with_derivatives(at, slopes)
    if (!all(is.finite(at$curvature)) || !all(is.finite(at$gradient))) {
      mode_search_failed("the curvature of the log-integrand is not finite")
    }
    chol_curvature <- chol(at$curvature)
    newton <- as.vector(chol2inv(chol_curvature) %*% at$gradient)
    # The Newton decrement is the squared length of the step in units of the
    # curvature, and twice the gain it promises. Once that gain is below the
    # rounding of g the last, full step is taken without a line search (which
    # could not tell it from noise); near the mode it is accurate to second
    # order.
    decrement <- sum(at$gradient * newton)
    if (decrement <= 64 * .Machine$double.eps * (1 + abs(at$value))) {
      return(list(u = u + newton, chol_curvature = chol_curvature))
    }
    next_at <- increase_along(u, newton, at$value, a, b, slopes)
    # No step increases g: its gradient is lost in the rounding of the
    # interval probabilities (very narrow intervals far out), so u is as good
    # a mode as can be told.
    if (is.null(next_at)) return(list(u = u, chol_curvature = chol_curvature))
    u <- next_at$u
    at <- next_at
  }
  mode_search_failed(sprintf("Newton's method did not converge in %d steps", max_steps))
}

# The first of the steps `newton`, `newton / 2`, `newton / 4`, ... from u
# that increases g above `value`, as a point of log_integrand(); NULL when
# none of the first 40 does.
increase_along <- function(u, newton, value, a, b, slopes) {
  for (halving in 0:40) {
    tried <- log_integrand(u + newton / 2^halving, a, b, slopes)
    if (is.finite(tried$value) && tried$value > value) return(tried)
  }
  NULL
}

mode_search_failed <- function(reason) {
  stop(sprintf(paste("The search for the mode of the integrand over the latent factors",
                     "failed: %s. Use a plain grid instead (`adaptive = FALSE` in",
                     "truncated_moments(), or mgauss_hermite()), and check that the",
                     "rectangle's probability is not zero at working precision."),
               reason), call. = FALSE)
}

# g(u) (see latent_mode()), with the pieces its derivatives are made of.
log_integrand <- function(u, a, b, slopes) {
  shift <- as.vector(slopes %*% u)
  lo <- a - shift
  hi <- b - shift
  log_p <- log_interval_prob(lo, hi)
  list(value = sum(log_p) - sum(u^2) / 2, u = u, lo = lo, hi = hi, log_p = log_p)
}

# Adds the gradient of g and its curvature -g'' to a point of log_integrand().
with_derivatives <- function(at, slopes) {
  # derivatives of log P(lo - t < Z < hi - t) in t: d1 and d2
  ratio_lo <- exp(log_density(at$lo) - at$log_p)
  ratio_hi <- exp(log_density(at$hi) - at$log_p)
  d1 <- ratio_lo - ratio_hi
  d2 <- finite_times(at$lo, ratio_lo) - finite_times(at$hi, ratio_hi) - d1^2
  # the second derivative lies in [-1, 0]; rounding in far tails may leave it
  d2[d2 > 0] <- 0
  d2[d2 < -1] <- -1
  at$gradient <- as.vector(crossprod(slopes, d1)) - at$u
  at$curvature <- diag(length(at$u)) - crossprod(slopes, slopes * d2)
  at
}

# dnorm(x, log = TRUE), without its argument checks.
log_density <- function(x) -x^2 / 2 - 0.5 * log(2 * pi)

# x * y, taken as 0 where x is infinite (y is then a vanishing density ratio).
finite_times <- function(x, y) {
  product <- x * y
  product[is.infinite(x)] <- 0
  product
}

# log P(lo < Z < hi) for a standard normal Z. Intervals above 0 are mirrored,
# P(lo < Z < hi) = P(-hi < Z < -lo), so that every probability is taken from
# lower tails, where pnorm(log.p = TRUE) keeps the digits 1 - p would lose.
log_interval_prob <- function(lo, hi) {
  above <- lo > 0
  top <- hi
  top[above] <- -lo[above]
  bottom <- lo
  bottom[above] <- -hi[above]
  larger <- pnorm(top, log.p = TRUE)
  larger + log1p(-exp(pnorm(bottom, log.p = TRUE) - larger))
}
