#' Fit a factor model to censored, exact and missing data
#'
#' Maximum likelihood for the factor model of [factor_loglik()]: coordinate
#' \eqn{i} of observation \eqn{j} is
#' \eqn{X_{ji} = \mu_{ji} + L_{i\cdot} f_j + sd_i \varepsilon_{ji}} with
#' factors \eqn{f_j \sim N(0, \Phi)} and \eqn{\varepsilon_{ji} \sim N(0, 1)}
#' independent, observed exactly, censored to an interval, or missing.
#'
#' @section Model:
#' * Means: by default one mean per coordinate. With a one-sided formula
#'   `mean = ~ x1 + x2` and `data`, each coordinate has its own regression on
#'   the same covariates.
#' * Factors: \eqn{\Phi = I} and the loadings lower triangular (coordinate
#'   \eqn{k} loads on no factor after the \eqn{k}-th). With `oblique = TRUE`
#'   the factor correlations are free and, to keep the model identified, the
#'   first `factors` coordinates each load on their own factor only (order
#'   the columns so that each of them measures one factor). The sign of each
#'   factor is chosen so that coordinate \eqn{k} loads positively on factor
#'   \eqn{k}.
#' * Rotation: `rotation = "varimax"` (orthogonal) or `"promax"`,
#'   `"oblimin"`, `"geomin"` (oblique) rotates the maximum likelihood
#'   solution of an exploratory fit through the GPArotation package. As
#'   [stats::factanal()] does, the rotation is found for the standardised
#'   loadings (those of the correlation matrix: varimax and promax with
#'   Kaiser's normalisation, oblimin and geomin as GPArotation has them, from
#'   the best of ten starts) and applied to the loadings in the data's
#'   units; the factors are ordered by their sums of squared standardised
#'   loadings, each with its loadings summing to a positive number. The
#'   log-likelihood is that of the unrotated fit; [coef()] and [vcov()] give
#'   the rotated loadings and, for an oblique rotation, the factor
#'   correlations, with standard errors by the delta method through the
#'   rotation (its Jacobian by central differences).
#' * Confirmatory patterns: `loadings` fixes some loadings and frees the
#'   others, either as an n x q matrix (`NA` for a free loading, a number
#'   for a fixed one; row names, if any, the coordinates' names, column names
#'   the factors') or as a model in lavaan's syntax,
#'   `"visual =~ x1 + x2 + x3; textual =~ x4 + x5 + x6"`, statements
#'   separated by semicolons or new lines, `#` starting a comment, a term
#'   `0.5*x1` fixing a loading and `NA*x1` freeing it. A coordinate the model
#'   does not name loads on no factor. The factors have variance 1 (lavaan's
#'   `std.lv = TRUE`); with `oblique = TRUE` all their correlations are free.
#'   A pattern is refused where it cannot identify the model: a factor with
#'   no free loading, more loadings, standard deviations and correlations
#'   than the coordinates have variances and covariances, or a covariance
#'   matrix that different parameters give alike. Each factor's sign is
#'   chosen so that its first free loading is positive (unless a fixed
#'   loading sets it).
#' * Selected samples: with `selection = list(lower =, upper =)` each row is
#'   one that was observed because its coordinates fell in that rectangle
#'   (`-Inf` and `Inf` where a coordinate was not selected on; one bound may
#'   be left out). Each row's likelihood is divided by the probability of
#'   the rectangle under the model, from the same integrator, and the data's
#'   bounds are taken within the rectangle (a missing coordinate lies in the
#'   rectangle's interval). The fit records the rectangle and each row's
#'   log-probability of it as `selection`; [predict()] conditions on the
#'   bounds within the rectangle.
#' * `sd` is estimated on the log scale; the correlations through the rows
#'   of a Cholesky factor of \eqn{\Phi} scaled to length 1. [coef()] and
#'   [vcov()] give the parameters on their natural scale (means, loadings,
#'   standard deviations, correlations), with the covariance by the delta
#'   method.
#'
#' @section Computation:
#' The log-likelihood and its first and second derivatives come from the
#' integrator of [factor_loglik()] with `tol`, `order` and `threads`, each
#' distinct row (bounds and covariates) evaluated once; the second
#' derivatives from the same grids as the log-likelihood, as the posterior
#' mean of the integrand's second derivatives plus the posterior covariance
#' of its first ones. The fit runs in two stages, each by Newton steps with the Hessian.
#' Far from the optimum the steps start from values of [stats::factanal()]
#' on the data with censored values set to their finite bounds (the
#' midpoint of a two-sided interval) and missing ones to their column
#' means, with each row's likelihood to a relative accuracy of 1e-6 from
#' cheaper first grids (the option `quadmom.loose_tol`; set to `tol` or
#' below, the whole fit runs at `tol` with `optim(method = "BFGS")`); where
#' the Hessian is not negative definite there, each of its eigenvalues
#' counts by its size, and where these steps stop short, BFGS takes over.
#' From there Newton steps at `tol` finish the climb; the Hessian of the
#' first is also the observed information of the standard errors, unless
#' the steps need another, whose last one is. Where those steps fail (a
#' Hessian that is not negative definite, a step that does not raise the
#' log-likelihood), BFGS finishes at `tol` instead. The log-likelihood, its
#' error and the standard errors are those at `tol`.
#' `convergence$passes` counts the passes over the data at each accuracy:
#' `loose` and `final` (the passes with the Hessian among them), and those
#' for the `information` by differences. The option
#' `quadmom.information = "differences"` takes each Hessian from forward
#' differences of the gradient instead (p more passes for p parameters;
#' central differences, 2p, where BFGS finished the fit), a check of the
#' analytic one; the loose stage then runs BFGS. An optimiser that stops
#' without converging is reported in a warning, as is a Hessian that is not
#' negative definite at the estimate.
#'
#' Standard errors come from the observed information, the negative Hessian
#' (`se = "hessian"`: that of the Newton steps, or at the estimate where
#' BFGS finished the fit); from the outer product of the observations'
#' gradients (`"opg"`); or from both, the sandwich (`"sandwich"`, robust to
#' a misspecified model).
#'
#' `trace = TRUE` prints the log-likelihood and the largest gradient at each
#' iteration. In an interactive session a fit that runs for more than two
#' seconds shows a progress line (the cli package's), which
#' `options(quadmom.progress = FALSE)` turns off and `TRUE` turns on in a
#' non-interactive one. Progress is also reported through the progressr
#' package, when it is installed and the user has turned on its handlers
#' (for example with `progressr::handlers(global = TRUE)`); this also works
#' in future workers. A fit stops at a user interrupt and at the limits of
#' [setTimeLimit()].
#'
#' @section Data that cannot be fitted:
#' Refused before any optimisation, with the reason: data given as a vector;
#' a column with no observed value, or with the same value (or the same
#' interval) in every observed row; a column that the others give exactly
#' (in the rows observed exactly); no more observations than coordinates;
#' and, as [stats::factanal()] does, more factors than the Ledermann bound
#' allows, \eqn{(n - q)^2 \ge n + q} for n coordinates and q factors (so
#' that the model has no more parameters than the covariances of the data).
#'
#' @section Clusters:
#' With `cluster` (see the section on clusters of [factor_loglik()]), the
#' data go to the nodes once: each node keeps its chunks of the rows in an
#' environment of its own for the whole fit, each evaluation sends it the
#' parameters only, and it answers one sum of the log-likelihood, its error
#' and its gradient per chunk, which are added here in chunk order. Without
#' a cluster the same fixed chunks are summed in the same order, so that a
#' fit is identical, bit for bit, without a cluster and on any number of
#' nodes with any number of threads. `threads` is then the number of
#' threads of each node. The data are removed from the nodes when the fit
#' ends, fails or is interrupted.
#'
#' An error during the optimisation (a node that dies or does not answer, a
#' row that fails) has the class `"quadmom_fit_error"` and carries the last
#' parameters evaluated in its element `start`, on the scale of [coef()],
#' from which a new fit resumes:
#' `e <- tryCatch(factor_fit(y, cluster = cl), error = identity)`, then
#' `factor_fit(y, cluster = cl, start = e$start)`.
#'
#' @param lower,upper Data: N x n matrices or numeric data frames, one row
#'   per observation, as for [factor_loglik()]: `lower == upper` marks an
#'   exact value, `lower < upper` an interval (either bound infinite for
#'   one-sided censoring), `NA` in both a missing value. `upper = lower`
#'   (the default) means all exact.
#' @param factors The number of factors, a whole number from 1 to n - 1.
#' @param mean `NULL` for one mean per coordinate, or a one-sided formula of
#'   the covariates in `data`.
#' @param data A data frame with one row per observation, for `mean`.
#' @param oblique `TRUE` to estimate the correlations of the factors.
#' @param loadings `NULL` for an exploratory fit of `factors` factors, or a
#'   confirmatory pattern: a model string or a matrix (see Model).
#' @param rotation The rotation of an exploratory fit: `"none"` (the
#'   default), `"varimax"`, `"promax"`, `"oblimin"` or `"geomin"`.
#' @param selection `NULL`, or a list of `lower` and `upper` bounds (a
#'   number or one per coordinate) of the rectangle the rows were selected
#'   in.
#' @param se How standard errors are computed: `"hessian"`, `"opg"` or
#'   `"sandwich"`.
#' @param start Starting values in the order and on the scale of [coef()]
#'   (for example the estimates of an earlier fit); `NULL` for those of
#'   [stats::factanal()].
#' @param trace `TRUE` to print each iteration.
#' @param control A list of [stats::optim()] controls; `maxit` defaults to
#'   500, `reltol` to 1e-10 and `parscale` to the standard deviation of each
#'   coordinate's data for its means and loadings (1 for the others), so
#'   that the fit does not depend on the units of the data.
#' @inheritParams factor_loglik
#' @return An object of class `"quadmom_fit"` with methods for [print()],
#'   [summary()], [coef()], [vcov()], [logLik()] (so [AIC()] and [BIC()]
#'   work), [confint()] (Wald intervals), [nobs()], [predict()], [fitted()],
#'   [residuals()], [simulate()], [update()], `tidy()`, `glance()`,
#'   [as.data.frame()] and [plot()]; see [quadmom_fit-methods]; and for
#'   [fit_measures()], [standardized_solution()] and [anova()]
#'   ([anova.quadmom_fit()]). It is a list
#'   with `coefficients`, `vcov`, `loglik`, `parameters` (`mean`, the
#'   coefficients of the means, one column per coordinate; `loadings`; `sd`;
#'   `cor`, the factor correlations), `loadings` (the loadings of class
#'   `"loadings"`, for [stats::loadings()]), `rotation` (`method`, `oblique`
#'   and for a rotated fit `matrix`, GPArotation's transformation of the
#'   standardised loadings), `pattern` (a confirmatory fit's pattern),
#'   `selection` (the rectangle, see Model), `convergence` (`code` and `message` of
#'   [stats::optim()], `iterations`, `gradient`, `passes`), `error` (the estimated integration error
#'   of the log-likelihood, the sum of those of its contributions) and the
#'   data.
#' @family likelihood
#' @export
#' @examples
#' # a one-factor model, values below 0 censored
#' set.seed(1)
#' f <- rnorm(200)
#' y <- outer(f, c(0.8, 0.6, 0.7, 0.9)) + matrix(rnorm(800, sd = 0.5), 200)
#' colnames(y) <- c("a", "b", "c", "d")
#' fit <- factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0))
#' fit
#' summary(fit)
#' head(predict(fit, type = "factors"))
#' \donttest{
#' # the same fit on two local R processes, identical to the one above
#' cl <- parallel::makeCluster(2)
#' fit_on_cluster <- factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0), cluster = cl)
#' parallel::stopCluster(cl)
#' identical(coef(fit_on_cluster), coef(fit))
#' }
factor_fit <- function(lower, upper = lower, factors = 1, mean = NULL, data = NULL,
                       oblique = FALSE, loadings = NULL,
                       rotation = c("none", "varimax", "promax", "oblimin", "geomin"),
                       selection = NULL, se = c("hessian", "opg", "sandwich"), start = NULL,
                       trace = FALSE, tol = 1e-8, order = NULL, threads = NULL,
                       control = list(), cluster = NULL) {
  call <- match.call()
  se <- match.arg(se)
  bounds <- check_fit_data(lower, upper)
  rotation <- match.arg(rotation)
  check_flag(oblique, "oblique")
  check_flag(trace, "trace")
  check_tol(tol)
  N <- nrow(bounds$lower)
  coordinates <- fit_coordinates(bounds)
  pattern <- if (is.null(loadings)) NULL else loadings_pattern(loadings, coordinates)
  q <- if (is.null(pattern)) check_factors(factors, ncol(bounds$lower)) else
    pattern_factors(pattern, factors, missing(factors))
  if (is.null(pattern)) check_factor_count(q, ncol(bounds$lower))
  if (!is.null(order)) order <- check_order(order, q)
  threads <- if (is.null(cluster)) check_threads(threads) else cluster_threads(threads)
  X <- mean_design(mean, data, N)
  rotation <- check_rotation(rotation, q, oblique, !is.null(pattern))
  layout <- if (is.null(pattern)) {
    fit_layout(X, coordinates, exploratory_pattern(length(coordinates), q, oblique && q > 1),
               oblique && q > 1, exploratory = TRUE)
  } else {
    check_identified(fit_layout(X, coordinates, pattern, oblique && q > 1))
  }
  selection <- fit_selection(selection, coordinates, X)
  if (!is.null(selection)) bounds <- selected_bounds(bounds, selection)
  theta <- if (is.null(start)) start_values(bounds, X, layout) else
    working_start(start, layout)
  control <- utils::modifyList(list(maxit = 500, reltol = 1e-10,
                                    parscale = working_parscale(bounds, layout)), control)

  progress <- fit_progress(control$maxit + if (se == "opg") 0 else 2 * length(theta),
                           environment())
  # the data go to the workers once; an evaluation is summed in fixed chunks
  evaluator <- fit_evaluator(bounds, X, layout, tol, order, threads, cluster, selection)
  on.exit(evaluator$close(), add = TRUE)
  normalise <- function(theta) sign_normalised(theta, layout)
  optimum <- maximise(evaluator, theta, N, tol, control, trace, progress, normalise)
  theta <- normalise(optimum$par)
  at_estimate <- optimum$at_estimate
  information <- optimum$information
  passes <- optimum$passes
  if (!isTRUE(all.equal(theta, optimum$par, tolerance = 1e-12))) {
    # a reflected factor: the Hessian of the unreflected one no longer applies
    at_estimate <- evaluator$estimate(theta)
    information <- NULL
    passes[["final"]] <- passes[["final"]] + 1L
  }
  warn_flagged_rows(at_estimate$flagged, N, order, tol)
  hessian_at <- function(theta) {
    progress("standard errors")
    if (!information_by_differences()) {
      passes[["final"]] <<- passes[["final"]] + 1L
      return(evaluator$estimate(theta, hessian = TRUE)$hessian)
    }
    total_gradient <- function(theta) {
      passes[["information"]] <<- passes[["information"]] + 1L
      evaluator$evaluate(theta)$gradient
    }
    difference_hessian(total_gradient, theta)
  }
  working_vcov <- working_covariance(se, at_estimate$opg, information, hessian_at, theta)
  jacobian <- natural_jacobian(theta, layout)
  if (optimum$convergence != 0) {
    warning(sprintf("factor_fit(): the optimiser stopped before converging (optim() code %d%s); the estimates may be off: raise `control$maxit` or try other `start` values.",
                    optimum$convergence,
                    if (is.null(optimum$message)) "" else paste0(", ", optimum$message)),
            call. = FALSE)
  }
  coefficients <- natural_parameters(theta, layout)
  vcov <- with_dimnames(jacobian %*% working_vcov %*% t(jacobian), names(coefficients),
                        names(coefficients))
  solution <- if (rotation == "none") {
    list(coefficients = coefficients, vcov = vcov, parameters = unpack(theta, layout),
         rotation = list(method = "none", oblique = layout$oblique))
  } else {
    rotated_solution(theta, vcov, layout, rotation)
  }
  structure(list(
    coefficients = solution$coefficients, vcov = solution$vcov,
    se = se, loglik = at_estimate$loglik, df = length(theta), nobs = N,
    parameters = solution$parameters,
    loadings = structure(solution$parameters$loadings, class = "loadings"),
    rotation = solution$rotation, pattern = if (layout$exploratory) NULL else pattern,
    selection = selection_record(selection, theta, layout, tol, order, threads),
    convergence = list(code = optimum$convergence, message = optimum$message,
                       iterations = optimum$counts[["gradient"]],
                       gradient = max(abs(at_estimate$gradient)), passes = passes),
    error = at_estimate$error, lower = bounds$lower, upper = bounds$upper,
    rows = bounds$labels$rows, X = X, oblique = solution$rotation$oblique, tol = tol,
    order = order, threads = threads, call = call),
    class = "quadmom_fit")
}

# The number of factors of a confirmatory pattern, which `factors` may
# repeat.
pattern_factors <- function(pattern, factors, default) {
  if (!default && !identical(as.numeric(factors), as.numeric(ncol(pattern)))) {
    stop(sprintf("`factors` must be %d, the number of factors of `loadings`, or be left out.",
                 ncol(pattern)), call. = FALSE)
  }
  ncol(pattern)
}

check_factors <- function(factors, n) {
  if (!is.numeric(factors) || length(factors) != 1 || !is.finite(factors) ||
      factors != round(factors) || factors < 1 || factors >= n) {
    stop(sprintf("`factors` must be a whole number from 1 to %d, one less than the number of coordinates.",
                 n - 1), call. = FALSE)
  }
  as.integer(factors)
}

# The typical size of each working parameter, optim()'s `parscale`: the
# means and loadings of a coordinate in the units of its data, the others 1,
# so that the optimiser takes the same path whatever the units of the data.
working_parscale <- function(bounds, layout) {
  scale <- apply(imputed(bounds$lower, bounds$upper), 2, stats::sd)
  scale[!(scale > 0)] <- 1
  c(rep(scale, each = layout$p), matrix(scale, layout$n, layout$q)[layout$free],
    rep(1, layout$n + nrow(layout$pairs)))
}

fit_coordinates <- function(bounds) {
  bounds$labels$coordinates %||% paste0("y", seq_len(ncol(bounds$lower)))
}

# The N x p design of the means: an intercept, or the model matrix of the
# one-sided formula `mean` in `data`.
mean_design <- function(mean, data, N) {
  if (is.null(mean)) return(matrix(1, N, 1, dimnames = list(NULL, "(Intercept)")))
  if (!inherits(mean, "formula") || length(mean) != 2) {
    stop("`mean` must be NULL or a one-sided formula such as `~ x1 + x2`.", call. = FALSE)
  }
  if (!is.data.frame(data) || nrow(data) != N) {
    stop(sprintf("`data` must be a data frame with %d rows, one per observation.", N),
         call. = FALSE)
  }
  frame <- stats::model.frame(mean, data, na.action = stats::na.pass)
  X <- stats::model.matrix(mean, frame)
  if (anyNA(X)) stop("The covariates of `mean` must not be missing.", call. = FALSE)
  # for predict() on new data
  attr(X, "terms") <- stats::delete.response(stats::terms(frame))
  X
}
