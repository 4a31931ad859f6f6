# Methods for "quadmom_fit" objects, the results of factor_fit().

#' Methods for fitted factor models
#'
#' The generics R users reach for, for the results of [factor_fit()].
#' * `print()` shows the loadings, standard deviations, factor correlations
#'   and means; `summary()` the table of every parameter with its standard
#'   error, z value and p value (of the hypothesis that it is 0), with the
#'   log-likelihood, AIC, BIC, the convergence of the optimiser and the
#'   estimated integration error of the log-likelihood.
#' * `coef()`, `vcov()`, `logLik()` (with `df` and `nobs`, for [AIC()] and
#'   [BIC()]), `nobs()`; [confint()] gives Wald intervals from `coef()` and
#'   `vcov()`.
#' * `predict(type = "factors")`: the factor scores, the posterior means of
#'   the factors given each observation's data, as an N x q matrix with the
#'   posterior standard deviations as its attribute `"sd"`.
#'   `predict(type = "mean")`: the conditional means of the coordinates given
#'   each observation's data (an exact value is itself; a censored one is
#'   imputed within its interval, for example below a detection limit; a
#'   missing one is predicted from the rest of its row), an N x n matrix with
#'   the conditional standard deviations as its attribute `"sd"`. Both by
#'   [conditional_moments()] at the estimates, for the data of the fit or
#'   for `newdata`.
#' * `fitted()`: the means of the model for each observation, before seeing
#'   its data (N x n); `fitted(type = "covariance")` the model's covariance
#'   of the coordinates, \eqn{L \Phi L' + diag(sd^2)}.
#' * `residuals()`: the observed covariance of the coordinates (that of the
#'   saturated model of [fit_measures()]) minus the fitted one
#'   (`type = "covariance"`, the default); or with `type = "correlation"`
#'   the observed correlations minus the fitted covariance scaled by the
#'   observed standard deviations, the residuals that SRMR summarises.
#'   Refused where the saturated model is not fitted (censored data).
#' * `simulate()`: `nsim` samples of the fitted model for the observations
#'   of the fit, censored as the data were: in each coordinate a value that
#'   falls in an interval to which the data censored that coordinate (for
#'   example below a detection limit) is censored to it, the widest such
#'   interval when several hold it, and a value missing in the data is
#'   missing. A list of `nsim` lists of `lower` and `upper`, ready for
#'   [factor_fit()], with the attribute `"seed"` as for [stats::simulate()].
#' * `update()` refits with changed arguments (the default method, from the
#'   call stored in the fit).
#' * `tidy()` and `glance()` (generics of the generics package, the
#'   convention of broom): one row per parameter (`term`, `estimate`,
#'   `std.error`, `statistic`, `p.value`, and with `conf.int = TRUE`
#'   `conf.low` and `conf.high`); and one row of the fit's measures (see
#'   [fit_measures()]).
#' * `as.data.frame()`: the table of `summary()`, one row per parameter.
#' * `plot()`: the loadings with their Wald intervals, grouped by factor
#'   (`which = "loadings"`, the default), or each observation's score on
#'   one factor with an interval of two posterior standard deviations, in
#'   increasing order (`which = "scores"`).
#' * `summary(standardized = TRUE)` adds the [standardized_solution()].
#'
#' @param x,object A `"quadmom_fit"` object (for
#'   `print.summary.quadmom_fit()`, a `"summary.quadmom_fit"` object).
#' @param digits Significant digits to show.
#' @param standardized `TRUE` to show the standardised solution too.
#' @param newdata `NULL` for the data of the fit; or new data: a matrix or
#'   data frame of exact values (`NA` for a missing one) with one column per
#'   coordinate (by name when it has the names of the fit, with the
#'   covariates of `mean` as further columns of a data frame); or a list of
#'   `lower`, `upper` and, for `mean`, `data`, as [factor_fit()] takes them.
#' @param type What to predict: `"factors"` or `"mean"`; for `fitted()`,
#'   `"mean"` or `"covariance"`; for `residuals()`, `"covariance"` or
#'   `"correlation"`.
#' @param nsim,seed The number of samples, and the seed of the random
#'   numbers (`NULL` to continue the session's stream).
#' @param which What to plot: `"loadings"` or `"scores"`.
#' @param factor The factor whose scores to plot.
#' @param row.names,optional As for [base::as.data.frame()].
#' @param ... Ignored, or for `plot()` passed to [graphics::plot()].
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.quadmom_fit"`; the others as described.
#' @name quadmom_fit-methods
#' @importFrom stats coef vcov logLik nobs predict fitted residuals simulate
#' @examples
#' set.seed(1)
#' f <- rnorm(200)
#' y <- outer(f, c(0.8, 0.6, 0.7, 0.9)) + matrix(rnorm(800, sd = 0.5), 200)
#' fit <- factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0))
#' coef(fit)
#' confint(fit)
#' AIC(fit)
#' scores <- predict(fit, type = "factors")
#' cor(scores[, 1], f)
#' imputed <- predict(fit, type = "mean")
#' head(predict(fit, newdata = y[1:5, ]))
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' samples <- simulate(fit, nsim = 2, seed = 1)
#' plot(fit)
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @rdname quadmom_fit-methods
#' @export
print.quadmom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  p <- x$parameters
  cat(fit_header(x), "\n", sep = "")
  cat(sprintf("Log-likelihood %s, %s\n", format(x$loglik, digits = digits + 3),
              convergence_text(x)))
  cat("\nLoadings:\n")
  print(p$loadings, digits = digits)
  cat("\nStandard deviations:\n")
  print(p$sd, digits = digits)
  if (x$oblique) {
    cat("\nFactor correlations:\n")
    print(p$cor, digits = digits)
  }
  cat("\nMeans:\n")
  print(p$mean, digits = digits)
  invisible(x)
}

#' @rdname quadmom_fit-methods
#' @export
summary.quadmom_fit <- function(object, standardized = FALSE, ...) {
  check_flag(standardized, "standardized")
  structure(list(header = fit_header(object), table = coefficient_table(object),
                 loglik = object$loglik, aic = stats::AIC(object), bic = stats::BIC(object),
                 se = object$se, convergence = convergence_text(object),
                 error = object$error,
                 standardized = if (standardized) standardized_solution(object)),
            class = "summary.quadmom_fit")
}

#' @rdname quadmom_fit-methods
#' @export
print.summary.quadmom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$header, "\n\n", sep = "")
  table <- as.matrix(x$table[, -1])
  rownames(table) <- x$table$parameter
  stats::printCoefmat(table, digits = digits)
  cat(sprintf("\nStandard errors: %s\n", se_text(x$se)))
  cat(sprintf("Log-likelihood %s, AIC %s, BIC %s\n", format(x$loglik, digits = digits + 3),
              format(x$aic, digits = digits + 3), format(x$bic, digits = digits + 3)))
  cat(sprintf("Optimiser: %s\n", x$convergence))
  cat(sprintf("Estimated integration error of the log-likelihood: %s\n",
              format(x$error, digits = 2)))
  if (!is.null(x$standardized)) {
    cat("\n")
    print(x$standardized, digits = digits)
  }
  invisible(x)
}

#' @rdname quadmom_fit-methods
#' @export
coef.quadmom_fit <- function(object, ...) object$coefficients

#' @rdname quadmom_fit-methods
#' @export
vcov.quadmom_fit <- function(object, ...) object$vcov

#' @rdname quadmom_fit-methods
#' @export
logLik.quadmom_fit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname quadmom_fit-methods
#' @export
nobs.quadmom_fit <- function(object, ...) object$nobs

#' @rdname quadmom_fit-methods
#' @export
predict.quadmom_fit <- function(object, newdata = NULL, type = c("factors", "mean"), ...) {
  type <- match.arg(type)
  p <- object$parameters
  new <- new_observations(object, newdata)
  moments <- conditional_moments(new$lower, new$upper, new$X %*% p$mean, p$sd,
                                 p$loadings, rep(0, ncol(p$loadings)), p$cor,
                                 order = object$order, threads = object$threads,
                                 tol = object$tol)
  if (type == "factors") {
    mean <- moments$factor_mean
    variance <- t(matrix(apply(moments$factor_cov, 3, diag), ncol(mean)))
  } else {
    mean <- moments$mean
    variance <- t(matrix(apply(moments$cov, 3, diag), ncol(mean)))
  }
  dimnames(mean) <- list(new$rows, colnames(mean))
  structure(mean, sd = with_dimnames(sqrt(pmax(variance, 0)), new$rows, colnames(mean)))
}

#' @rdname quadmom_fit-methods
#' @export
fitted.quadmom_fit <- function(object, type = c("mean", "covariance"), ...) {
  type <- match.arg(type)
  if (type == "covariance") {
    coordinates <- rownames(object$parameters$loadings)
    return(with_dimnames(fitted_covariance(object), coordinates, coordinates))
  }
  with_dimnames(object$X %*% object$parameters$mean, object$rows,
                colnames(object$parameters$mean))
}

#' @rdname quadmom_fit-methods
#' @export
residuals.quadmom_fit <- function(object, type = c("covariance", "correlation"), ...) {
  type <- match.arg(type)
  observed <- saturated_model(object)
  if (is.null(observed$cov)) {
    stop(sprintf("residuals(): %s", observed$note), call. = FALSE)
  }
  fitted <- fitted(object, type = "covariance")
  difference <- observed$cov - fitted
  if (type == "correlation") {
    difference <- stats::cov2cor(observed$cov) - fitted / tcrossprod(sqrt(diag(observed$cov)))
  }
  with_dimnames(difference, rownames(fitted), colnames(fitted))
}

#' @rdname quadmom_fit-methods
#' @export
simulate.quadmom_fit <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1 || !is.finite(nsim) || nsim < 1 ||
      nsim != round(nsim)) {
    stop("`nsim` must be a whole number of at least 1.", call. = FALSE)
  }
  state <- random_state(seed)
  if (!is.null(seed)) on.exit(assign(".Random.seed", state$saved, envir = globalenv()))
  p <- object$parameters
  N <- nrow(object$lower)
  n <- nrow(p$loadings)
  q <- ncol(p$loadings)
  samples <- lapply(seq_len(nsim), function(k) {
    factors <- matrix(stats::rnorm(N * q), N) %*% chol(p$cor)
    y <- object$X %*% p$mean + factors %*% t(p$loadings) +
      matrix(stats::rnorm(N * n), N) * rep(p$sd, each = N)
    censored_as(y, object$lower, object$upper, object$rows)
  })
  structure(samples, seed = state$seed)
}

#' @rdname quadmom_fit-methods
#' @param conf.int,conf.level For `tidy()`: whether to add Wald intervals of
#'   that level.
#' @importFrom generics tidy
#' @method tidy quadmom_fit
#' @export
tidy.quadmom_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  table <- coefficient_table(x)
  out <- data.frame(term = table$parameter, estimate = table$Estimate,
                    std.error = table$`Std. Error`, statistic = table$`z value`,
                    p.value = table$`Pr(>|z|)`, stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    half <- stats::qnorm((1 + conf.level) / 2) * out$std.error
    out$conf.low <- out$estimate - half
    out$conf.high <- out$estimate + half
  }
  out
}

#' @rdname quadmom_fit-methods
#' @importFrom generics glance
#' @method glance quadmom_fit
#' @export
glance.quadmom_fit <- function(x, ...) {
  m <- unclass(fit_measures(x))
  data.frame(nobs = x$nobs, npar = m[["npar"]], logLik = x$loglik, AIC = m[["aic"]],
             BIC = m[["bic"]], chisq = m[["chisq"]], df = m[["df"]], pvalue = m[["pvalue"]],
             cfi = m[["cfi"]], tli = m[["tli"]], rmsea = m[["rmsea"]], srmr = m[["srmr"]],
             converged = x$convergence$code == 0)
}

#' @rdname quadmom_fit-methods
#' @export
as.data.frame.quadmom_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- coefficient_table(x)
  if (!is.null(row.names)) rownames(table) <- row.names
  table
}

#' @rdname quadmom_fit-methods
#' @export
plot.quadmom_fit <- function(x, which = c("loadings", "scores"), factor = 1, ...) {
  which <- match.arg(which)
  if (which == "loadings") plot_loadings(x, ...) else plot_scores(x, factor, ...)
  invisible(x)
}

# One row per parameter: estimate, standard error, z and p.
coefficient_table <- function(x) {
  estimate <- x$coefficients
  se <- sqrt(diag(x$vcov))
  z <- estimate / se
  data.frame(parameter = names(estimate), Estimate = unname(estimate),
             `Std. Error` = unname(se), `z value` = unname(z),
             `Pr(>|z|)` = unname(2 * stats::pnorm(-abs(z))), check.names = FALSE)
}

fit_header <- function(x) {
  q <- ncol(x$parameters$loadings)
  rotation <- x$rotation$method
  sprintf("Factor model of %d observations of %d coordinates, %d %sfactor%s%s%s%s",
          x$nobs, nrow(x$parameters$loadings), q,
          if (x$oblique) "oblique " else "", plural(q),
          if (!is.null(rotation) && rotation != "none") paste0(", ", rotation, " rotation") else "",
          if (!is.null(x$pattern)) ", confirmatory pattern" else "",
          if (!is.null(x$selection)) ", selected in a rectangle" else "")
}

convergence_text <- function(x) {
  c <- x$convergence
  sprintf("%s after %d iterations (largest gradient %s)",
          if (c$code == 0) "converged" else sprintf("did not converge (optim() code %d)", c$code),
          c$iterations, format(c$gradient, digits = 2))
}

se_text <- function(se) {
  switch(se, hessian = "observed information (Hessian by differences of the score)",
         opg = "outer product of the gradients",
         sandwich = "sandwich of the observed information and the outer product")
}

# The loadings with their Wald intervals, one block per factor.
plot_loadings <- function(x, ...) {
  table <- coefficient_table(x)
  rows <- which(grepl("^loading:", table$parameter))
  factor <- sub("^.*:", "", table$parameter[rows])
  rows <- rows[order(match(factor, unique(factor)))]
  factor <- sub("^.*:", "", table$parameter[rows])
  estimate <- table$Estimate[rows]
  half <- stats::qnorm(0.975) * table$`Std. Error`[rows]
  at <- rev(seq_along(estimate))
  labels <- sub("^loading:(.*):[^:]*$", "\\1", table$parameter[rows])
  old <- graphics::par(mar = c(4, max(4, 0.6 * max(nchar(labels)) + 1), 3, 3))
  on.exit(graphics::par(old))
  limits <- range(0, estimate - half, estimate + half, na.rm = TRUE)
  graphics::plot(estimate, at, xlim = limits, yaxt = "n", pch = 19, xlab = "loading",
                 ylab = "", main = "Loadings with 95% Wald intervals", ...)
  graphics::segments(estimate - half, at, estimate + half, at)
  graphics::axis(2, at = at, labels = labels, las = 1)
  graphics::abline(v = 0, lty = 3)
  ends <- which(diff(match(factor, unique(factor))) != 0)
  graphics::abline(h = at[ends] - 0.5, col = "grey60")
  middles <- vapply(unique(factor), function(f) mean(at[factor == f]), numeric(1))
  graphics::axis(4, at = middles, labels = unique(factor), las = 1, tick = FALSE)
}

plot_scores <- function(x, factor, ...) {
  scores <- predict(x, type = "factors")
  q <- ncol(scores)
  if (!is.numeric(factor) || length(factor) != 1 || !(factor %in% seq_len(q))) {
    stop(sprintf("`factor` must be a whole number from 1 to %d.", q), call. = FALSE)
  }
  mean <- scores[, factor]
  sd <- attr(scores, "sd")[, factor]
  ranked <- order(mean)
  at <- seq_along(mean)
  graphics::plot(at, mean[ranked], ylim = range(mean - 2 * sd, mean + 2 * sd), pch = 20,
                 xlab = "observation, by score", ylab = sprintf("score on factor %d", factor),
                 ...)
  graphics::segments(at, (mean - 2 * sd)[ranked], at, (mean + 2 * sd)[ranked],
                     col = "grey60")
  graphics::points(at, mean[ranked], pch = 20)
}

# The data to predict from: the fit's own, or `newdata` (a matrix or data
# frame of exact values with NA for missing ones, holding the covariates of
# `mean` as further columns; or a list of `lower`, `upper` and `data`).
new_observations <- function(object, newdata) {
  if (is.null(newdata)) {
    return(list(lower = object$lower, upper = object$upper, X = object$X, rows = object$rows))
  }
  coordinates <- rownames(object$parameters$loadings)
  if (is.list(newdata) && !is.data.frame(newdata)) {
    lower <- newdata$lower
    upper <- newdata$upper %||% lower
    covariates <- newdata$data
  } else {
    lower <- upper <- newdata
    covariates <- if (is.data.frame(newdata)) newdata
  }
  columns <- function(x) {
    if (is.null(dim(x)) || is.null(colnames(x)) || !all(coordinates %in% colnames(x))) return(x)
    x[, coordinates, drop = FALSE]
  }
  bounds <- tryCatch(check_bounds(columns(lower), columns(upper)), error = function(e) {
    stop(sub("`(lower|upper)`", "`newdata`", conditionMessage(e)), call. = FALSE)
  })
  if (ncol(bounds$lower) != length(coordinates)) {
    stop(sprintf("`newdata` must have the %d coordinates of the fit (%s), one column each.",
                 length(coordinates), paste(coordinates, collapse = ", ")), call. = FALSE)
  }
  if (!is.null(object$selection)) {
    # a new row is known to lie in the rectangle the sample was selected in
    bounds <- tryCatch(selected_bounds(bounds, object$selection), error = function(e) {
      stop(sub("`selection` must contain the data", "`newdata` must lie in the rectangle of the fit's `selection`",
               conditionMessage(e), fixed = TRUE), call. = FALSE)
    })
  }
  list(lower = bounds$lower, upper = bounds$upper,
       X = new_design(object, covariates, nrow(bounds$lower)),
       rows = bounds$labels$rows)
}

# The design of the means for `covariates`, with the fit's formula.
new_design <- function(object, covariates, N) {
  terms <- attr(object$X, "terms")
  if (is.null(terms)) return(matrix(1, N, 1, dimnames = list(NULL, "(Intercept)")))
  if (!is.data.frame(covariates) || nrow(covariates) != N) {
    stop(sprintf("`newdata` must give the covariates of `mean` (%s) for each of its %d rows.",
                 paste(all.vars(terms), collapse = ", "), N), call. = FALSE)
  }
  X <- stats::model.matrix(terms, stats::model.frame(terms, covariates,
                                                      na.action = stats::na.pass))
  if (anyNA(X)) stop("The covariates in `newdata` must not be missing.", call. = FALSE)
  X
}

# Values `y` censored as the data of the fit were: in each coordinate, a
# value that falls in an interval to which the data censored that coordinate
# is censored to it (the widest such interval); a value missing in the data
# is missing.
censored_as <- function(y, lower, upper, rows) {
  dimnames(y) <- list(rows, colnames(lower))
  out <- list(lower = y, upper = y)
  missing <- lower == -Inf & upper == Inf
  censored <- lower < upper & !missing
  for (i in seq_len(ncol(y))) {
    intervals <- unique(cbind(lower[censored[, i], i], upper[censored[, i], i]))
    intervals <- intervals[order(intervals[, 1] - intervals[, 2]), , drop = FALSE]
    done <- missing[, i]
    for (k in seq_len(nrow(intervals))) {
      inside <- !done & y[, i] >= intervals[k, 1] & y[, i] <= intervals[k, 2]
      out$lower[inside, i] <- intervals[k, 1]
      out$upper[inside, i] <- intervals[k, 2]
      done <- done | inside
    }
  }
  out$lower[missing] <- NA
  out$upper[missing] <- NA
  out
}

# The random-number state for simulate(), as stats' simulate.lm() keeps it:
# `seed` is returned as the attribute of the result; `saved` is the state
# to restore after a given seed.
random_state <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(seed = get(".Random.seed", envir = globalenv())))
  saved <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())), saved = saved)
}
