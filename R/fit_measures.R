# How well a factor fit describes its data: the likelihood-ratio tests
# against the saturated and the baseline models, the indices built on them,
# and anova() of nested fits.

#' Fit measures of a factor model
#'
#' The measures of lavaan's `fitMeasures()` for a fit of [factor_fit()]: the
#' chi-square test against the saturated model, the baseline model's test,
#' RMSEA, CFI, TLI, SRMR and the information criteria.
#'
#' @section The saturated and the baseline models:
#' Both keep the fit's mean structure (one mean per coordinate, or each
#' coordinate's regression on the covariates of `mean`). The saturated model
#' leaves the covariance of the coordinates unrestricted; the baseline model
#' makes the coordinates independent. `chisq` is twice the difference of
#' the log-likelihoods of the saturated model and of the fit, with `df` the
#' difference of their numbers of parameters; `chisq_baseline` and
#' `df_baseline` compare the saturated and the baseline models.
#'
#' * Without censored or missing values both models are fitted in closed
#'   form (least squares and the covariance of the residuals, divided by N);
#'   the measures are those of lavaan's maximum likelihood (`estimator =
#'   "ML"`, `likelihood = "normal"`).
#' * With missing values and no censored ones, and one mean per coordinate,
#'   the saturated model is fitted by the EM algorithm (as lavaan's
#'   `missing = "ml"` does) and the baseline model from each coordinate's
#'   observed values.
#' * With censored values the baseline model is fitted exactly, one censored
#'   normal (Tobit) regression per coordinate. The saturated model of a
#'   censored normal vector is not fitted: `chisq`, `df`, `pvalue`, `rmsea`,
#'   `cfi`, `tli` and `srmr` are then `NA`, with the reason in
#'   `attr(, "notes")`, shown by `print()`. So are the measures of missing
#'   values with covariates in `mean`.
#' * For a sample selected in a rectangle (`selection` of [factor_fit()])
#'   neither model is fitted: the measures that need them are `NA`, with the
#'   reason.
#'
#' @section Definitions:
#' With N observations: `rmsea` is
#' \eqn{\sqrt{\max(\chi^2 - df, 0) / (df\,N)}}; `cfi` is
#' \eqn{1 - \max(\chi^2 - df, 0) / \max(\chi^2 - df, \chi^2_b - df_b, 0)};
#' `tli` is \eqn{(\chi^2_b / df_b - \chi^2 / df) / (\chi^2_b / df_b - 1)};
#' `srmr` is the root mean square of the differences between the
#' correlations of the saturated model and of the fit, over the lower
#' triangle with the diagonal (Bentler's SRMR without the means, lavaan's
#' `srmr_bentler_nomean`, its `srmr` for a model without a mean structure).
#' `aic` and `bic` are those of [AIC()] and [BIC()]; `npar` counts the free
#' parameters, means included.
#'
#' @param fit A `"quadmom_fit"` object, the result of [factor_fit()].
#' @return A named numeric vector of class `"fit_measures"` with `npar`,
#'   `nobs`, `loglik`, `aic`, `bic`, `chisq`, `df`, `pvalue`, `loglik_saturated`,
#'   `npar_saturated`, `loglik_baseline`, `npar_baseline`, `chisq_baseline`,
#'   `df_baseline`, `pvalue_baseline`, `cfi`, `tli`, `rmsea` and `srmr`; the
#'   attribute `"notes"` says why any of them is `NA`.
#' @seealso [anova.quadmom_fit()] for likelihood-ratio tests of nested fits.
#' @family likelihood
#' @export
#' @examples
#' set.seed(1)
#' f <- rnorm(300)
#' y <- outer(f, c(0.8, 0.6, 0.7, 0.9, 0.5)) + matrix(rnorm(1500, sd = 0.5), 300)
#' fit_measures(factor_fit(y))
#' # censored below 0: the saturated model is not fitted
#' fit_measures(factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0)))
fit_measures <- function(fit) {
  check_fit(fit, "fit")
  N <- fit$nobs
  saturated <- saturated_model(fit)
  baseline <- baseline_model(fit)
  npar <- fit$df
  chisq <- 2 * (saturated$loglik - fit$loglik)
  df <- saturated$npar - npar
  chisq_baseline <- 2 * (saturated$loglik - baseline$loglik)
  df_baseline <- saturated$npar - baseline$npar
  measures <- c(
    npar = npar, nobs = N, loglik = fit$loglik,
    aic = -2 * fit$loglik + 2 * npar, bic = -2 * fit$loglik + log(N) * npar,
    chisq = chisq, df = df, pvalue = chi_square_p(chisq, df),
    loglik_saturated = saturated$loglik, npar_saturated = saturated$npar,
    loglik_baseline = baseline$loglik, npar_baseline = baseline$npar,
    chisq_baseline = chisq_baseline, df_baseline = df_baseline,
    pvalue_baseline = chi_square_p(chisq_baseline, df_baseline),
    comparative_indices(chisq, df, chisq_baseline, df_baseline, N),
    srmr = srmr(saturated$cov, fitted_covariance(fit))
  )
  notes <- c(saturated$note, baseline$note)
  if (df == 0 && !is.na(chisq)) {
    notes <- c(notes, "The model has as many parameters as the saturated model (df = 0): `pvalue`, `tli` and `rmsea` are NA.")
  }
  structure(measures, notes = notes, class = "fit_measures")
}

#' @rdname fit_measures
#' @param x A `"fit_measures"` object.
#' @param digits Decimal places to show.
#' @param ... Ignored.
#' @export
print.fit_measures <- function(x, digits = 3, ...) {
  values <- unclass(x)
  attr(values, "notes") <- NULL
  shown <- formatC(values, digits = digits, format = "f")
  shown[is.na(values)] <- "NA"
  print(noquote(shown), right = TRUE)
  for (note in attr(x, "notes")) cat(strwrap(paste("Note:", note), exdent = 2), sep = "\n")
  invisible(x)
}

#' Likelihood-ratio tests of nested factor fits
#'
#' `anova()` of two or more fits of [factor_fit()] to the same data, ordered
#' by their number of parameters: each row's test compares the fit with the
#' one above it, twice the difference of their log-likelihoods against the
#' chi-square distribution with the difference of their numbers of
#' parameters as degrees of freedom. The test is valid for nested models
#' (one a restriction of the other, such as fewer factors); the parameters
#' of a restriction that lies on the boundary of the larger model (a
#' loading or a correlation fixed at 0 is not on it, a variance would be)
#' make the p value conservative.
#'
#' @param object,... Fits of [factor_fit()] to the same data (the same
#'   `lower` and `upper`).
#' @return A data frame of class `"anova"`: `npar`, `AIC`, `BIC`, `logLik`,
#'   `Chisq` (the likelihood-ratio statistic), `Df` and `Pr(>Chisq)`, one row
#'   per fit.
#' @family likelihood
#' @importFrom stats anova
#' @export
#' @examples
#' set.seed(2)
#' f <- matrix(rnorm(600), 300)
#' y <- f %*% t(cbind(c(0.8, 0.7, 0.6, 0, 0, 0.3), c(0, 0, 0.2, 0.8, 0.7, 0.6))) +
#'   matrix(rnorm(1800, sd = 0.5), 300)
#' anova(factor_fit(y, factors = 1), factor_fit(y, factors = 2))
anova.quadmom_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2) {
    stop("`anova()` needs at least two fits of factor_fit() to compare.", call. = FALSE)
  }
  for (k in seq_along(fits)[-1]) {
    if (!inherits(fits[[k]], "quadmom_fit")) {
      stop(sprintf("Argument %d of `anova()` must be a fit of factor_fit().", k),
           call. = FALSE)
    }
    if (!identical(fits[[k]]$lower, object$lower) || !identical(fits[[k]]$upper, object$upper)) {
      stop(sprintf("The fits must be to the same data: fit %d has other `lower` or `upper` values than fit 1.",
                   k), call. = FALSE)
    }
  }
  # each fit by the expression that gave it, or by its place when that is
  # not short (a fit passed by value, as do.call() does)
  expressions <- as.list(match.call())[-1]
  labels <- vapply(seq_along(fits), function(k) {
    text <- deparse(expressions[[k]], nlines = 1)[1]
    if (is.language(expressions[[k]]) && nchar(text) <= 40) text else sprintf("fit %d", k)
  }, character(1))
  npar <- vapply(fits, function(f) f$df, numeric(1))
  loglik <- vapply(fits, function(f) f$loglik, numeric(1))
  ranked <- order(npar)
  npar <- npar[ranked]
  loglik <- loglik[ranked]
  N <- object$nobs
  chisq <- c(NA, 2 * diff(loglik))
  df <- c(NA, diff(npar))
  if (any(chisq < -1e-6 * abs(loglik[-1]), na.rm = TRUE)) {
    warning("anova(): a fit with more parameters has a lower log-likelihood; the fits are not nested, or one did not reach its maximum.",
            call. = FALSE)
  }
  table <- data.frame(npar = npar, AIC = -2 * loglik + 2 * npar,
                      BIC = -2 * loglik + log(N) * npar, logLik = loglik,
                      Chisq = chisq, Df = df,
                      `Pr(>Chisq)` = ifelse(df > 0, stats::pchisq(pmax(chisq, 0), df,
                                                                  lower.tail = FALSE), NA),
                      check.names = FALSE, row.names = labels[ranked])
  structure(table, heading = "Likelihood-ratio tests of nested factor models\n",
            class = c("anova", "data.frame"))
}

check_fit <- function(fit, arg) {
  if (!inherits(fit, "quadmom_fit")) {
    stop(sprintf("`%s` must be a fit of factor_fit().", arg), call. = FALSE)
  }
}

# CFI, TLI and RMSEA; NA without the saturated model, and TLI and RMSEA NA
# for a model as large as the saturated one.
comparative_indices <- function(chisq, df, chisq_baseline, df_baseline, N) {
  if (is.na(chisq)) return(c(cfi = NA_real_, tli = NA_real_, rmsea = NA_real_))
  excess <- max(chisq - df, 0)
  worst <- max(excess, chisq_baseline - df_baseline, 0)
  c(cfi = if (worst > 0) 1 - excess / worst else 1,
    tli = if (df > 0) (chisq_baseline / df_baseline - chisq / df) /
      (chisq_baseline / df_baseline - 1) else NA_real_,
    rmsea = if (df > 0) sqrt(excess / (df * N)) else NA_real_)
}

chi_square_p <- function(chisq, df) {
  if (is.na(chisq) || is.na(df) || df <= 0) return(NA_real_)
  stats::pchisq(max(chisq, 0), df, lower.tail = FALSE)
}

# The cells of the data: exact, missing, or censored to an interval.
cell_kinds <- function(fit) {
  exact <- fit$lower == fit$upper
  missing <- fit$lower == -Inf & fit$upper == Inf
  list(exact = exact, missing = missing, censored = !exact & !missing)
}

# The model's covariance of the coordinates, L Phi L' + diag(sd^2).
fitted_covariance <- function(fit) {
  p <- fit$parameters
  p$loadings %*% p$cor %*% t(p$loadings) + diag(p$sd^2, length(p$sd))
}

srmr <- function(observed, fitted) {
  if (is.null(observed)) return(NA_real_)
  scale <- 1 / sqrt(diag(observed))
  standardised <- (observed - fitted) * tcrossprod(scale)
  sqrt(mean(standardised[lower.tri(standardised, diag = TRUE)]^2))
}

# The model with the fit's means and an unrestricted covariance: its
# log-likelihood, number of parameters and covariance, or NA with a note
# where it is not fitted.
saturated_model <- function(fit) {
  kinds <- cell_kinds(fit)
  N <- nrow(fit$lower)
  n <- ncol(fit$lower)
  npar <- ncol(fit$X) * n + n * (n + 1) / 2
  not_fitted <- function(note) list(loglik = NA_real_, npar = npar, cov = NULL, note = note)
  if (!is.null(fit$selection)) {
    return(not_fitted("The saturated model of a sample selected in a rectangle is not fitted: `loglik_saturated`, `chisq`, `pvalue`, `chisq_baseline`, `pvalue_baseline`, `cfi`, `tli`, `rmsea` and `srmr` are NA. Compare nested fits with anova()."))
  }
  if (any(kinds$censored)) {
    return(not_fitted("The saturated model of censored data is not fitted: `loglik_saturated`, `chisq`, `pvalue`, `chisq_baseline`, `pvalue_baseline`, `cfi`, `tli`, `rmsea` and `srmr` are NA. Compare nested fits with anova()."))
  }
  if (any(kinds$missing)) {
    if (ncol(fit$X) > 1) {
      return(not_fitted("The saturated model of missing values with covariates in `mean` is not fitted: `loglik_saturated`, `chisq`, `pvalue`, `chisq_baseline`, `pvalue_baseline`, `cfi`, `tli`, `rmsea` and `srmr` are NA."))
    }
    return(c(saturated_em(replace(fit$lower, kinds$missing, NA)), npar = npar))
  }
  residuals <- qr.resid(qr(fit$X), fit$lower)
  cov <- crossprod(residuals) / N
  list(loglik = normal_loglik(N, cov), npar = npar, cov = cov, note = NULL)
}

# The maximum log-likelihood of N observations of a normal vector whose
# covariance estimate is `cov`, at the estimated means.
normal_loglik <- function(N, cov) {
  n <- ncol(cov)
  -N / 2 * (n * log(2 * pi) + as.numeric(determinant(cov)$modulus) + n)
}

# The unrestricted normal model of data with NA for missing values, by the
# EM algorithm from the observed means and variances.
saturated_em <- function(y, tol = 1e-10, maxit = 10000) {
  N <- nrow(y)
  observed <- !is.na(y)
  patterns <- unique(observed)
  groups <- lapply(seq_len(nrow(patterns)), function(k) {
    which(colSums(t(observed) == patterns[k, ]) == ncol(y))
  })
  mean <- colMeans(y, na.rm = TRUE)
  cov <- diag(apply(y, 2, stats::var, na.rm = TRUE) * (colSums(observed) - 1) /
                colSums(observed), ncol(y))
  loglik <- -Inf
  for (iteration in seq_len(maxit)) {
    step <- em_step(y, patterns, groups, mean, cov)
    mean <- step$sum / N
    cov <- step$sum_squares / N - tcrossprod(mean)
    if (abs(step$loglik - loglik) < tol * (1 + abs(step$loglik))) break
    loglik <- step$loglik
  }
  list(loglik = em_step(y, patterns, groups, mean, cov)$loglik,
       cov = with_dimnames(cov, colnames(y), colnames(y)), note = NULL)
}

# One pass of the EM algorithm: the expected sums and sums of squares of the
# complete data given the observed values, and the observed log-likelihood,
# at `mean` and `cov`.
em_step <- function(y, patterns, groups, mean, cov) {
  n <- ncol(y)
  sum <- numeric(n)
  sum_squares <- matrix(0, n, n)
  loglik <- 0
  for (k in seq_along(groups)) {
    o <- patterns[k, ]
    rows <- groups[[k]]
    completed <- matrix(mean, length(rows), n, byrow = TRUE)
    conditional <- matrix(0, n, n)
    if (any(o)) {
      deviations <- sweep(y[rows, o, drop = FALSE], 2, mean[o])
      inverse <- solve(cov[o, o, drop = FALSE])
      gain <- cov[!o, o, drop = FALSE] %*% inverse
      completed[, o] <- y[rows, o]
      completed[, !o] <- completed[, !o, drop = FALSE] + deviations %*% t(gain)
      conditional[!o, !o] <- cov[!o, !o, drop = FALSE] - gain %*% cov[o, !o, drop = FALSE]
      loglik <- loglik - 0.5 * (length(rows) * (sum(o) * log(2 * pi) +
                                                  as.numeric(determinant(cov[o, o, drop = FALSE])$modulus)) +
                                  sum((deviations %*% inverse) * deviations))
    } else {
      conditional <- cov
    }
    sum <- sum + colSums(completed)
    sum_squares <- sum_squares + crossprod(completed) + length(rows) * conditional
  }
  list(sum = sum, sum_squares = sum_squares, loglik = loglik)
}

# The model of independent coordinates with the fit's means: each
# coordinate's regression on the covariates by least squares on its
# observed values, or, with censored values, as a censored normal.
baseline_model <- function(fit) {
  kinds <- cell_kinds(fit)
  n <- ncol(fit$lower)
  if (!is.null(fit$selection)) {
    return(list(loglik = NA_real_, npar = (ncol(fit$X) + 1) * n,
                note = "The baseline model of a sample selected in a rectangle is not fitted: `loglik_baseline` is NA."))
  }
  loglik <- vapply(seq_len(n), function(i) {
    keep <- !kinds$missing[, i]
    X <- fit$X[keep, , drop = FALSE]
    if (any(kinds$censored[, i])) {
      return(censored_regression_loglik(fit$lower[keep, i], fit$upper[keep, i], X))
    }
    residuals <- qr.resid(qr(X), fit$lower[keep, i])
    normal_loglik(sum(keep), matrix(mean(residuals^2)))
  }, numeric(1))
  list(loglik = sum(loglik), npar = (ncol(fit$X) + 1) * n, note = NULL)
}

# The maximum log-likelihood of a normal regression on X of values censored
# to [lower, upper] (lower == upper for an exact value).
censored_regression_loglik <- function(lower, upper, X) {
  exact <- lower == upper
  loglik <- function(theta) {
    location <- drop(X %*% theta[-length(theta)])
    sd <- exp(theta[length(theta)])
    sum(stats::dnorm(lower[exact], location[exact], sd, log = TRUE)) +
      sum(log_interval_probability((lower[!exact] - location[!exact]) / sd,
                                   (upper[!exact] - location[!exact]) / sd))
  }
  y <- ifelse(exact, lower, ifelse(is.finite(lower) & is.finite(upper), (lower + upper) / 2,
                                   ifelse(is.finite(lower), lower, upper)))
  start <- qr.coef(qr(X), y)
  start[is.na(start)] <- 0
  start <- c(start, log(max(stats::sd(y - X %*% start), 1e-3 * max(abs(y), 1))))
  best <- stats::optim(start, function(theta) -loglik(theta), method = "BFGS",
                       control = list(reltol = 1e-14, maxit = 1000))
  # a second start from the first optimum, where BFGS's estimate of the
  # curvature is fresh
  best <- stats::optim(best$par, function(theta) -loglik(theta), method = "BFGS",
                       control = list(reltol = 1e-14, maxit = 1000))
  -best$value
}

# log(pnorm(b) - pnorm(a)) for a < b, without cancellation in either tail.
log_interval_probability <- function(a, b) {
  upper_tail <- a > 0
  lo <- ifelse(upper_tail, -b, a)
  hi <- ifelse(upper_tail, -a, b)
  log_hi <- stats::pnorm(hi, log.p = TRUE)
  log_lo <- stats::pnorm(lo, log.p = TRUE)
  log_hi + log1p(-exp(log_lo - log_hi))
}
