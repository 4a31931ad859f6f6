#' quadmom: truncated moments of factor models by Gauss-Hermite quadrature
#'
#' The probability that a normal vector lies in a rectangle, and the mean and
#' covariance of that vector truncated to the rectangle, for factor models:
#' given a latent normal vector \eqn{f \sim N(m, \Sigma)}, the coordinates are
#' independent normals, \eqn{X_i \mid f \sim N(\mu_i + L_{i\cdot} f, sd_i^2)}.
#' The latent distribution is integrated with a multivariate Gauss-Hermite
#' grid; the moments of each coordinate given a grid point come in closed
#' form.
#'
#' @section Where to start:
#' Start with [truncated_moments()]: one call checks the input, builds the
#' grid and returns the probability of the rectangle with the truncated mean
#' and covariance. Its result prints compactly, and [summary()] and
#' [as.data.frame()] give a table of the coordinates (see
#' [truncated_moments-methods]). The built-in [factor_model] is a model to try
#' it on.
#'
#' To fit a model to data, one observation per row with coordinates censored
#' to intervals, observed exactly or missing, use [factor_fit()]: maximum
#' likelihood with standard errors, factor scores and imputation (see
#' [quadmom_fit-methods]). It is built on [factor_loglik()], the
#' log-likelihood contributions and their derivatives, and
#' [conditional_moments()] for the moments of the coordinates and the factors
#' given each observation (factor scores).
#'
#' @section The low-level routines:
#' [truncated_moments()] computes what a chain of the routines below computes
#' (summing on the log scale, and in O(K n^2) rather than O(K n^3) for K grid
#' points and n coordinates). They are exported
#' for those who want to reuse a grid over many rectangles, compute other
#' product moments, or build their own grid. The routines that sum over a grid
#' check sizes, not values: their input is used as given.
#'
#' * Grids over the latent vector, lists of `nodes` (one point per row) and
#'   `weights`:
#'   - [adaptive_grid()]: the grid centred and scaled at the mode of the
#'     integrand for one rectangle, accurate at low orders also in the tails
#'     (the default of [truncated_moments()]);
#'   - [mgauss_hermite()]: the tensor Gauss-Hermite grid for
#'     \eqn{N(\mu, \Sigma)}, optionally pruned of its lowest-weight points.
#' * Quantities summed over a grid:
#'   - [getprobab()]: the probability of the rectangle;
#'   - [getMeanVar()]: the truncated mean and covariance, in one pass;
#'   - [getExpect()]: a single product moment
#'     \eqn{E[\prod_i X_i^{p_i} \mid lower < X < upper]}.
#' * [univariatequadmom()]: a raw moment of a univariate truncated normal, in
#'   closed form.
#'
#' `vignette("truncated-moments", package = "quadmom")` describes the model,
#' draws the grids and measures the error against the order.
#'
#' @keywords internal
"_PACKAGE"

## usethis namespace: start
#' @useDynLib quadmom, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom fastGHQuad gaussHermiteData
#' @importFrom stats pnorm
## usethis namespace: end
NULL
