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
#'   [conditional_moments()] at the estimates.
#' * `fitted()`: the means of the model for each observation, before seeing
#'   its data (N x n).
#' * `as.data.frame()`: the table of `summary()`, one row per parameter.
#' * `plot()`: the loadings with their Wald intervals (`which = "loadings"`,
#'   the default), or each observation's score on one factor with an interval
#'   of two posterior standard deviations, in increasing order
#'   (`which = "scores"`).
#'
#' @param x,object A `"quadmom_fit"` object (for
#'   `print.summary.quadmom_fit()`, a `"summary.quadmom_fit"` object).
#' @param digits Significant digits to show.
#' @param type What to predict: `"factors"` or `"mean"`.
#' @param which What to plot: `"loadings"` or `"scores"`.
#' @param factor The factor whose scores to plot.
#' @param row.names,optional As for [base::as.data.frame()].
#' @param ... Ignored, or for `plot()` passed to [graphics::plot()].
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.quadmom_fit"`; the others as described.
#' @name quadmom_fit-methods
#' @importFrom stats coef vcov logLik nobs predict fitted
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
#' plot(fit)
NULL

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
summary.quadmom_fit <- function(object, ...) {
  structure(list(header = fit_header(object), table = coefficient_table(object),
                 loglik = object$loglik, aic = stats::AIC(object), bic = stats::BIC(object),
                 se = object$se, convergence = convergence_text(object),
                 error = object$error),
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
predict.quadmom_fit <- function(object, type = c("factors", "mean"), ...) {
  type <- match.arg(type)
  p <- object$parameters
  moments <- conditional_moments(object$lower, object$upper, object$X %*% p$mean, p$sd,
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
  dimnames(mean) <- list(object$rows, colnames(mean))
  structure(mean, sd = with_dimnames(sqrt(pmax(variance, 0)), object$rows, colnames(mean)))
}

#' @rdname quadmom_fit-methods
#' @export
fitted.quadmom_fit <- function(object, ...) {
  with_dimnames(object$X %*% object$parameters$mean, object$rows,
                colnames(object$parameters$mean))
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

plot_loadings <- function(x, ...) {
  table <- coefficient_table(x)
  rows <- grepl("^loading:", table$parameter)
  estimate <- table$Estimate[rows]
  half <- stats::qnorm(0.975) * table$`Std. Error`[rows]
  at <- rev(seq_along(estimate))
  labels <- sub("^loading:", "", table$parameter[rows])
  old <- graphics::par(mar = c(4, max(4, 0.6 * max(nchar(labels)) + 1), 1, 1))
  on.exit(graphics::par(old))
  limits <- range(0, estimate - half, estimate + half, na.rm = TRUE)
  graphics::plot(estimate, at, xlim = limits, yaxt = "n", pch = 19, xlab = "loading",
                 ylab = "", ...)
  graphics::segments(estimate - half, at, estimate + half, at)
  graphics::axis(2, at = at, labels = labels, las = 1)
  graphics::abline(v = 0, lty = 3)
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
