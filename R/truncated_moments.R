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
#' The factors are written \eqn{f = m + A u} with \eqn{u \sim N(0, I_r)},
#' \eqn{A A^T = \Sigma} from one eigen-decomposition of `latent_cov` (the
#' directions of zero variance left out, so that a `latent_cov` of rank
#' \eqn{r} gives a grid over \eqn{r} dimensions). By default the grid is the
#' adaptive one of [adaptive_grid()], centred and scaled at the mode of the
#' integrand, which keeps its accuracy when the rectangle lies in a tail of
#' the distribution; `adaptive = FALSE` uses the plain tensor Gauss-Hermite
#' grid for \eqn{u}, the grid of [mgauss_hermite()].
#'
#' Over the grid points \eqn{u_k} with weights \eqn{w_k}, the probability is
#' \eqn{\sum_k w_k \prod_i p_{ik}}, with \eqn{p_{ik}} the probability of
#' coordinate \eqn{i}'s interval given \eqn{u_k}. It is summed on the log
#' scale, so `log_prob` stays finite and accurate where `prob` underflows
#' (hundreds of coordinates in a tail). The mean and covariance follow from
#' the law of total covariance: with the posterior weights
#' \eqn{\pi_k \propto w_k \prod_i p_{ik}}, the mean is the weighted mean of
#' the points' conditional means (each coordinate a univariate truncated
#' normal given \eqn{u_k}), and the covariance is the weighted scatter of those
#' conditional means about it plus the weighted conditional variances on the
#' diagonal. Every coordinate is centred at its marginal mean
#' \eqn{\mu_i + L_{i\cdot} m} first, so models located far from the origin keep
#' their digits. The cost is of the order of \eqn{K n^2} for \eqn{K} grid
#' points and \eqn{n} coordinates, and \eqn{K n} with `moments = FALSE`.
#'
#' @section Reproducibility: The interval probabilities take erfc, and the
#'   moments and scores the normal density's exp and the log of each grid
#'   point's product of terms, over arrays of arguments: through the vector
#'   routines of glibc's libmvec (their AVX-512 or AVX2 variants) where the
#'   CPU and the C library have them (x86-64 Linux with glibc 2.35 or
#'   later), through the C library's scalar erfc, exp and log elsewhere. The
#'   two agree to a few units in the last place, not to the last bit, so
#'   results may differ in their last bits between machines; on one machine
#'   they are the same from call to call and for every number of threads.
#'
#' @section Accuracy: With `order = NULL` the function aims at `tol`. It
#'   takes the adaptive grid of order 20 (of order 10 with two factors, then
#'   15 and 20) and estimates its error by the difference from the grid of
#'   half the order; if that is within `tol` the grid's result is returned
#'   (`method` `"adaptive Gauss-Hermite"`). If not, the order grows (to 15
#'   and 20 with two factors, then by half: 30, 45, ...) while the grid has
#'   at most 10^4 points. The errors of these rules fall at least as
#'   exp(-c sqrt(order)) on smooth integrands: the error of each grid is its
#'   difference from the one before, times ten times the ratio of that
#'   difference to the one a grid earlier, raised to the ratio of the two
#'   steps in the square root of the order, and to 1 at least (the first
#'   grid is compared for this with a grid of a quarter of its order too),
#'   and is given to every element alike. Over two factors or more, where
#'   an edge is steeper than one `sd` per standard deviation of the
#'   integrand, successive grids can agree while their errors stall or swing
#'   from one sign to the other: there a grid within `tol` is compared with
#'   a grid of its order on turned axes, and three times their difference
#'   is its error where that is larger.
#'
#'   Where a coordinate has a sharp edge over one or two factors (its `sd`
#'   is less than half the spread of its conditional mean under the
#'   integrand), or where the grids run out first, the integral over the
#'   whitened factors is taken by nested adaptive Gauss-Kronrod rules (15
#'   points, with the embedded 7-point Gauss rule for the error), started at
#'   the points where a sharp coordinate's bound crosses its conditional mean
#'   and bisected where the error is largest, over a box outside which the
#'   integrand has less than a thousandth of `tol` (`method`
#'   `"adaptive Gauss-Kronrod"`). Its estimate is the sum over the final
#'   intervals of |Kronrod - Gauss|, which bounds the error of the far more
#'   accurate Kronrod result with a wide margin; the errors of the mean and
#'   covariance follow from those of the integrals they are ratios of.
#'   Strongly loaded models (`sd` / loading of 0.1 and below), where the grid
#'   of order 20 is off by up to 60%, reach 1e-8 with one factor in a few
#'   thousand evaluations of the integrand. With two factors the rules are
#'   nested, and cost hundreds of thousands of evaluations (about a second
#'   with ten coordinates); where two successive grids from order 10 on
#'   agree to a thousandth, the finer gives the units that `tol` is
#'   relative to, and the rules' loose first pass, which would find them, is
#'   left out. The option `quadmom.max_evaluations` (default
#'   2e6) bounds the evaluations of all rules together, an evaluation of
#'   \eqn{n > 10} coordinates counting as \eqn{n / 10} of them, so that a
#'   call that spends the budget takes about as long whatever the number of
#'   coordinates: the rules start and refine only the intervals it has room
#'   for, the sparse grids take no index it has no room for, and the grids of
#'   rising order stop before a grid that would pass it. When the rules do not reach
#'   `tol`, the grids of rising order are taken as well, and the result with
#'   the smaller estimated error is returned.
#'
#'   With three to twelve factors the tensor grids, whose points grow as
#'   `order^q`, give way to sparse grids (Smolyak's construction, as Heiss
#'   and Winschel use it for likelihoods) on the same mode-centred,
#'   curvature-scaled coordinates, whose axes are the principal axes of the
#'   curvature at the mode (`method` `"adaptive sparse Gauss-Hermite"`).
#'   Their univariate rules are Genz and Keister's nested extensions of
#'   Gauss-Hermite rules (1, 3, 7, 9, 17, 19, 31, 33 and 35 points). The grid
#'   is dimension-adaptive (Gerstner and Griebel): it refines the directions
#'   whose rules change the probability most, and explores every direction
#'   up to the classical grid of as many points as it has, so that a
#'   direction whose first changes were small by chance (a moment that the
#'   probability hardly sees) is not left behind. Each grid is at least half
#'   as large again as the one before. A randomised rule was measured against
#'   them from five factors up (importance sampling from the same normal at
#'   the mode, on digitally shifted Sobol' sequences): with half a million
#'   points its error stays near 1e-5 to 1e-4 of the probability, where the
#'   sparse grids' estimates are 5e-9 (five factors) and 8e-8 (eight) in a
#'   quarter of a million and a million evaluations,
#'   so the sparse grids serve every number of factors from three to twelve
#'   and every `tol`. The error of the last grid is its
#'   difference from the one before; where that difference is less than a
#'   twentieth of the difference a grid earlier, the grids converge and the
#'   error is taken to fall by as much again, times twenty; elsewhere it is
#'   the larger difference from either of the two grids before. The changes
#'   still pending in the probability are a floor under it, given to every
#'   element alike. Successive grids can agree while a feature of the
#'   integrand that none of them has resolved keeps them all off alike (on
#'   random four- to six-factor models the covariance was off by over 200
#'   times that estimate): a grid within 100 times `tol` by its own
#'   estimate is compared with a twin, a sparse grid of as many points
#'   adapted on its own along the same axes turned by a Householder
#'   reflection, and three times their difference is then its error where
#'   that puts it within `tol` or its own estimate did. The twin measures
#'   this grid, where the grids before, which its own estimate compares,
#'   measure more themselves: that estimate can lag a grid or two behind. On
#'   those random models the twin's estimate covered the true error in every
#'   case, a median 3.7 times it (the larger of the two estimates was 10
#'   times it), and the calls took a fifth less time than with the check at
#'   `tol` alone. The twin costs about 60% more evaluations; where the budget
#'   leaves no room for it, the error is the plain difference from the grid
#'   before. Sparse-grid weights can be negative: the sums are kept
#'   on the log scale with their signs, and the error includes the rounding
#'   that their cancellation can cause. Where the sparse grids stop short of
#'   `tol` within the evaluation budget, the tensor grids of order 10 and 20
#'   are taken as well if they fit in what is left of it, and the result
#'   with the smaller estimated error is returned; where the sparse grids
#'   found no positive probability and those grids do not fit (from about
#'   five factors), the largest tensor grid that fits. A coordinate with a
#'   sharp edge (sd / loading of about 0.2 and below) slows every rule down
#'   in many factors: there the sparse grids get a tenth of the budget, so
#'   that the function warns within about a second with the error reached,
#'   and a larger `quadmom.max_evaluations` or `tol` is the way further.
#'
#'   In short: up to two factors, tensor grids of rising order, or nested
#'   Gauss-Kronrod rules at a sharp edge; three to twelve factors,
#'   dimension-adaptive sparse grids on the principal axes of the curvature
#'   at the mode, with the tensor grids as well where they fit in what is
#'   left of the budget; more than twelve, only the tensor grid of a given
#'   `order`, since without one the call is refused. On moderately loaded
#'   models (`sd` / loading 0.5 to 1, eight coordinates) the default budget
#'   takes three factors to `tol = 1e-8` in about a hundredth of a second,
#'   four in about a twentieth and six factors in about 0.55 s on two
#'   threads (0.65 s on one), their twins' checks included; five factors
#'   stop at an estimate of about 6e-8 with a warning (their error is 1e-9), and seven
#'   to ten factors at estimates of 5e-7 to 2e-6 (errors of 3e-9 to 1e-7),
#'   also with a warning. The error of the covariance falls most slowly.
#'
#'   When the estimate stays above `tol` the function warns, with what it
#'   reached; it advises raising the option only where the budget stopped the
#'   work. A user interrupt stops the work within a fraction of a second.
#'
#' The error of the quadrature falls quickly with `order` for smooth
#' problems; the grid has `order^r` points before pruning. Pruning drops the
#' points whose weight is not above the `prune` quantile of the weights,
#' without renormalising the others; where that would drop every point (the
#' points of the largest weight tie at the quantile, as the two of order 2 do
#' at `prune = 0.5`), the points of the largest weight are kept. The low-level chain of the same
#' computation is [mgauss_hermite()] or [adaptive_grid()], then [getprobab()]
#' and [getMeanVar()]; its results agree with this function's to rounding.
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
#' @param order `NULL` (the default) to choose the method and its size by
#'   `tol`; or the number of Gauss-Hermite nodes per factor, a whole number
#'   from 1 to 500, for a fixed grid. Its error is then the largest
#'   difference from the grid of half its order (plain, adaptive or pruned
#'   alike), in the units of `tol`, given to every element, and ten times
#'   that where a coordinate has a sharp edge (both grids err alike there);
#'   this costs half as many points again with one factor, a quarter with
#'   two. It is reported without a warning while it is below 1; from 1 on
#'   the result may have no correct digit, and the function warns. Where
#'   every point of the grid has probability zero, though no coordinate's
#'   own interval has, the grid has missed the rectangle and the call is
#'   refused. `order` always means a tensor grid, over any number of
#'   factors, and its limits apply only when it is given: without it, the
#'   integral to `tol` takes up to twelve factors.
#' @param tol The accuracy to reach, a single positive number: relative for
#'   the probability, and relative to the truncated standard deviations
#'   (\eqn{sd_i} for the mean, \eqn{sd_i sd_j} for the covariance) for the
#'   moments.
#' @param prune Fraction of lowest-weight grid points to drop, in \[0, 1).
#' @param level `NULL` (the default), or the level of a fixed classical
#'   sparse grid on the adaptive coordinates, a whole number from 2 to 15
#'   (up to 12 factors): exact for polynomials of total degree
#'   `2 * level - 1` in the factors, with 1, 7, 19, 39, 93 points at levels 1
#'   to 5 over three factors. Its error is the larger difference from the
#'   grids of the two levels below, taken ten times at a sharp edge, and is
#'   reported without a warning. Not with `order` or `adaptive = FALSE`.
#' @param adaptive `TRUE` for the adaptive grid, `FALSE` for the plain one;
#'   the plain grid has a fixed order, 20 when `order` is `NULL`.
#' @param moments `TRUE` for the truncated mean and covariance, `FALSE` for
#'   the probability alone (much faster for many coordinates).
#' @param threads Number of OpenMP threads for the work over the `n` x `n`
#'   covariance (its sums, its error and the result itself), which dominates
#'   from a few thousand coordinates on, and for the terms of the points of
#'   a large grid (tens of thousands of points times coordinates, as over
#'   five or more factors); a whole number of at least 1, or `NULL` for
#'   `getOption("quadmom.threads", 2)`. It is capped at the available cores,
#'   with a message. Every element is summed in the same order on any number
#'   of threads, so the result is the same to the last bit.
#' @return An object of class `"truncated_moments"`: a list with
#'   * `prob`: the probability of the rectangle (it may underflow to 0);
#'   * `log_prob`: its logarithm, finite whenever the rectangle has a
#'     probability that the grid can see;
#'   * `mean`: the truncated mean, a vector of length `n` (`NULL` with
#'     `moments = FALSE`);
#'   * `cov`: the truncated covariance, an `n` x `n` matrix (`NULL` with
#'     `moments = FALSE`);
#'   * `lower`, `upper`: the bounds, recycled to length `n`;
#'   * `order`: the order of the grid (`NA` for Gauss-Kronrod rules and
#'     sparse grids);
#'   * `adaptive`: whether the grid was adaptive;
#'   * `points`: the number of grid points of the result;
#'   * `method`: `"adaptive Gauss-Hermite"`, `"plain Gauss-Hermite"`,
#'     `"adaptive Gauss-Kronrod"`, `"adaptive sparse Gauss-Hermite"` or
#'     `"single point"` (no latent variance);
#'   * `error`: estimated absolute errors, a list with `prob`, `log_prob`
#'     (numbers), `mean` (a vector) and `cov` (a matrix), the last two `NULL`
#'     with `moments = FALSE`;
#'   * `evaluations`: the number of points at which the integrand was
#'     evaluated, the measure of the work;
#'   * `tol`: the tolerance asked for.
#'
#'   When `lower`, `upper` or `mu` (the first of them that has `n` names) is
#'   named, `mean` carries those names and `cov` has them as row and column
#'   names.
#' @section Errors: Input that does not meet the descriptions above is
#'   refused with a message naming the argument. When moments are asked
#'   for, a rectangle whose `log_prob` is `-Inf` is refused as well, since
#'   its truncated moments are undefined. See [adaptive_grid()] for the error
#'   when the mode of the integrand cannot be found.
#' @seealso [print()][print.truncated_moments], [summary()][summary.truncated_moments] and
#'   [as.data.frame()][as.data.frame.truncated_moments] for the result;
#'   [adaptive_grid()], [mgauss_hermite()], [getprobab()] and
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
#'
#' # a strongly loaded model (sd 0.03 against loadings 1) above 1.5: the
#' # grids of order 20 are off by percents, the default reaches 1e-8; their
#' # points, the evaluations with those of the error estimate, and the
#' # estimated relative error
#' edge <- function(...) truncated_moments(1.5, Inf, c(0, 0.3, -0.2), 0.03, matrix(1, 3), ...)
#' fits <- list(plain = edge(order = 20, adaptive = FALSE), adaptive = edge(order = 20),
#'              default = edge())
#' sapply(fits, function(f) c(points = f$points, evaluations = f$evaluations,
#'                            prob = f$prob, error = f$error$prob / f$prob))
truncated_moments <- function(lower, upper, mu, sd, loadings,
                              latent_mean = rep(0, ncol(loadings)),
                              latent_cov = diag(ncol(loadings)), order = NULL, prune = 0,
                              adaptive = TRUE, moments = TRUE, tol = 1e-8, level = NULL,
                              threads = NULL) {
  check_tol(tol)
  check_flag(adaptive, "adaptive")
  level <- check_level(level, order, adaptive)
  # the plain grid is only had at a fixed order
  if (is.null(order) && !adaptive) order <- default_order
  args <- check_moment_args(lower, upper, mu, sd, loadings, latent_mean, latent_cov, order,
                            prune)
  check_flag(moments, "moments")
  threads <- check_threads(threads)
  result <- rectangle_integral(args, order, level, adaptive, moments, tol, threads)
  if (moments && result$log_prob == -Inf) {
    stop("The rectangle between `lower` and `upper` has probability zero at working precision; its truncated moments are undefined.",
         call. = FALSE)
  }
  mean <- result$mean
  cov <- result$cov
  error <- result_error(result, moments)
  if (!is.null(args$names)) {
    if (moments) {
      names(mean) <- names(error$mean) <- args$names
      dimnames(cov) <- dimnames(error$cov) <- list(args$names, args$names)
    }
    names(args$lower) <- names(args$upper) <- args$names
  }
  out <- list(prob = exp(result$log_prob), log_prob = result$log_prob, mean = mean, cov = cov,
              lower = args$lower, upper = args$upper, order = result$order,
              adaptive = result$method != "plain Gauss-Hermite",
              points = as.integer(result$points), method = result$method, error = error,
              evaluations = result$evaluations, tol = tol)
  # class<- costs a small call a few microseconds less than structure()
  class(out) <- "truncated_moments"
  if (is.null(order) && level == 0) {
    if (result$scaled_error > tol) warn_inaccurate(out, result)
  } else if (level == 0 && result$log_prob > -Inf && is_unusable(result$scaled_error)) {
    warn_unusable(out, result$scaled_error)
  }
  out
}

# The first grid that truncated_moments() tries, unless given an order.
default_order <- 20L

# The number of evaluations of the integrand (of ten coordinates; see
# limits.h) after which the rules stop refining, unless the option
# quadmom.max_evaluations says otherwise.
max_evaluations <- function() {
  budget <- getOption("quadmom.max_evaluations")
  if (is.null(budget)) return(limit("default_max_evaluations"))
  if (!is.numeric(budget) || length(budget) != 1 || is.na(budget) || budget < 0) {
    stop("The option `quadmom.max_evaluations` must be a single non-negative number.",
         call. = FALSE)
  }
  budget
}

# The integral of one rectangle: to `tol` when `order` is NULL and `level`
# 0, else at that order or sparse level, with its error against half the
# order or the level below.
rectangle_integral <- function(args, order, level, adaptive, moments, tol, threads) {
  rules <- integrator_rules(order, ncol(args$loadings))
  factor_integral(args$lower, args$upper, args$mu, args$sd, args$loadings,
                  args$latent_mean, args$latent_cov, rules$nodes, rules$weights,
                  rules$orders, rules$lower_orders, tol, if (is.null(order)) 0L else args$order,
                  level, adaptive, args$prune, moments, max_evaluations(), threads)
}

result_error <- function(result, moments) {
  # a relative error without a bound on the log says nothing of the size
  prob <- if (is.finite(result$error_log_prob)) {
    result$error_prob_relative * exp(result$log_prob)
  } else {
    Inf
  }
  list(prob = prob,
       log_prob = result$error_log_prob,
       mean = if (moments) result$error_mean, cov = if (moments) result$error_cov)
}

warn_inaccurate <- function(x, result) {
  further <- if (result$budget_spent) {
    sprintf("raise `tol`, or options(quadmom.max_evaluations =) above %s to go further",
            format(max_evaluations()))
  } else {
    "raise `tol`"
  }
  warning(sprintf("truncated_moments() reached an estimated error of %s (relative to the probability and the truncated standard deviations), above `tol` = %s, with %s and %d evaluations of the integrand; %s.",
                  format(result$scaled_error, digits = 2), format(x$tol), x$method,
                  as.integer(x$evaluations), further),
          call. = FALSE)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", arg), call. = FALSE)
  }
}
