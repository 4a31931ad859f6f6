#' Truncated moments of a factor model
#'
#' The probability that a factor-model vector lies in a rectangle, and the
#' mean and covariance of the vector truncated to that rectangle, by
#' Gauss-Hermite quadrature over the latent distribution.
#'
#' The model has \eqn{n} coordinates and \eqn{q} latent factors
#' \eqn{f \sim N(m, \Sigma)}. Given \eqn{f}, the coordinates are independent,
#' \eqn{X_i \mid f \sim N(\mu_i + L_{i\cdot} f, sd_i^2)}, so that marginally
#' \eqn{X \sim N(\mu + L m, L \Sigma L^T + \mathrm{diag}(sd^2))}. The
#' function computes
#' \eqn{P(lower < X < upper)}, \eqn{E[X \mid lower < X < upper]} and
#' \eqn{Var[X \mid lower < X < upper]}.
#'
#' It builds a grid over the factors, then calls [getprobab()] and
#' [getMeanVar()]. By default the grid is [adaptive_grid()], centred and
#' scaled at the mode of the integrand, which keeps its accuracy when the
#' rectangle lies in a tail of the distribution; `adaptive = FALSE` uses the
#' plain grid [mgauss_hermite()]`(order, latent_mean, latent_cov, prune)`
#' instead. Before building the grid, every
#' coordinate is centred at its marginal mean \eqn{\mu_i + L_{i\cdot} m}:
#' that mean is subtracted from `mu`, `lower` and `upper`, and added back to
#' the truncated mean. The covariance is unchanged by the shift, and the
#' second moments summed over the grid stay of the size of the variances, so
#' models located far from the origin keep their digits.
#'
#' The error of the quadrature falls quickly with `order` for smooth
#' problems; the grid has `order^q` points before pruning (`order^r` for an
#' adaptive grid when `latent_cov` has rank \eqn{r < q}). Pruning drops the
#' points whose weight is not above the `prune` quantile of the weights,
#' without renormalising the others.
#'
#' @param lower,upper Bounds of the rectangle, numeric vectors of length `n`
#'   or 1 (recycled); may be infinite, and `lower` must be below `upper`.
#' @param mu Location of each coordinate, a numeric vector of length `n`.
#' @param sd Standard deviation of each coordinate given the factors, positive,
#'   of length `n` or 1 (recycled).
#' @param loadings The `n` x `q` matrix of loadings \eqn{L}.
#' @param latent_mean Mean of the factors, a vector of length `q`.
#' @param latent_cov Covariance of the factors, a symmetric positive
#'   semi-definite `q` x `q` matrix.
#' @param order Number of Gauss-Hermite nodes per factor, a whole number of
#'   at least 1.
#' @param prune Fraction of lowest-weight grid points to drop, in \[0, 1).
#' @param adaptive `TRUE` for the adaptive grid, `FALSE` for the plain one.
#' @return An object of class `"truncated_moments"`: a list with
#'   * `prob`: the probability of the rectangle;
#'   * `mean`: the truncated mean, a vector of length `n`;
#'   * `cov`: the truncated covariance, an `n` x `n` matrix;
#'   * `order`: the order of the grid;
#'   * `adaptive`: whether the grid was adaptive;
#'   * `points`: the number of grid points used.
#'
#'   When `lower`, `upper` or `mu` (the first of them that has `n` names) is
#'   named, `mean` carries those names and `cov` has them as row and column
#'   names.
#' @section Errors: Input that does not meet the descriptions above is
#'   refused with a message naming the argument. A rectangle whose
#'   probability is zero at working precision is refused as well, since its
#'   truncated moments are undefined. See [adaptive_grid()] for the error
#'   when the mode of the integrand cannot be found.
#' @seealso [adaptive_grid()], [mgauss_hermite()], [getprobab()] and
#'   [getMeanVar()] for the
#'   steps; `vignette("truncated-moments", package = "quadmom")` for the
#'   accuracy against `order`.
#' @family moments
#' @export
#' @examples
#' m <- factor_model
#' truncated_moments(m$lower, m$upper, m$mu, m$sd, m$loadings,
#'                   m$latent_mean, m$latent_cov)
#'
#' # one factor, three coordinates, the negative orthant: probability 1/4
#' tm <- truncated_moments(-Inf, 0, c(0, 0, 0), sqrt(0.5), matrix(sqrt(0.5), 3))
#' tm$prob
#' tm$mean
truncated_moments <- function(lower, upper, mu, sd, loadings,
                              latent_mean = rep(0, ncol(loadings)),
                              latent_cov = diag(ncol(loadings)), order = 20, prune = 0,
                              adaptive = TRUE) {
  args <- check_moment_args(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                            order, prune)
  if (!isTRUE(adaptive) && !isFALSE(adaptive)) {
    stop("`adaptive` must be TRUE or FALSE.", call. = FALSE)
  }
  centre <- as.vector(args$mu + args$loadings %*% args$latent_mean)
  mu <- args$mu - centre
  lower <- args$lower - centre
  upper <- args$upper - centre

  # The adaptive grid depends on the bounds only through (bound - centre) / sd,
  # so it is the same for the model and for its centred form.
  grid <- if (adaptive) {
    adaptive_grid_of(args)
  } else {
    mgauss_hermite(args$order, args$latent_mean, args$latent_cov, args$prune)
  }
  prob <- getprobab(mu, args$sd, lower, upper, args$loadings, grid)
  if (!is.finite(prob) || prob <= 0) {
    stop("The rectangle between `lower` and `upper` has probability zero at working precision; its truncated moments are undefined.",
         call. = FALSE)
  }
  moments <- getMeanVar(lower, upper, mu, args$sd, prob, args$loadings, matrix(0),
                        grid$weights, grid$nodes)

  mean <- moments$tmean[, 1] + centre
  cov <- moments$tvar
  names(mean) <- args$names
  if (!is.null(args$names)) dimnames(cov) <- list(args$names, args$names)
  structure(list(prob = prob, mean = mean, cov = cov, order = args$order,
                 adaptive = adaptive, points = nrow(grid$nodes)),
            class = "truncated_moments")
}
