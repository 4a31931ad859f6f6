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
#' * `sd` is estimated on the log scale; the correlations through the rows
#'   of a Cholesky factor of \eqn{\Phi} scaled to length 1. [coef()] and
#'   [vcov()] give the parameters on their natural scale (means, loadings,
#'   standard deviations, correlations), with the covariance by the delta
#'   method.
#'
#' @section Computation:
#' The log-likelihood and its analytic derivatives come from
#' [factor_loglik()] with `tol`, `order` and `threads`; `optim(method =
#' "BFGS")` maximises it from starting values of [stats::factanal()] on the
#' data with censored values set to their finite bounds (the midpoint of a
#' two-sided interval) and missing ones to their column means. An optimiser
#' that stops without converging is reported in a warning, as is a Hessian
#' that is not negative definite at the estimate.
#'
#' Standard errors come from the observed information, the Hessian by
#' central differences of the analytic gradient (`se = "hessian"`, 2 p
#' gradient evaluations for p parameters); from the outer product of the
#' observations' gradients (`"opg"`, no extra work); or from both, the
#' sandwich (`"sandwich"`, robust to a misspecified model).
#'
#' `trace = TRUE` prints the log-likelihood and the largest gradient at each
#' iteration. Progress is also reported through the progressr package, when
#' it is installed and the user has turned on its handlers (for example with
#' `progressr::handlers(global = TRUE)`); this also works in future workers.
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
#' @param se How standard errors are computed: `"hessian"`, `"opg"` or
#'   `"sandwich"`.
#' @param start Starting values in the order and on the scale of [coef()]
#'   (for example the estimates of an earlier fit); `NULL` for those of
#'   [stats::factanal()].
#' @param trace `TRUE` to print each iteration.
#' @param control A list of [stats::optim()] controls; `maxit` defaults to
#'   500 and `reltol` to 1e-10.
#' @inheritParams factor_loglik
#' @return An object of class `"quadmom_fit"` with methods for [print()],
#'   [summary()], [coef()], [vcov()], [logLik()] (so [AIC()] and [BIC()]
#'   work), [confint()] (Wald intervals), [nobs()], [predict()], [fitted()],
#'   [as.data.frame()] and [plot()]; see [quadmom_fit-methods]. It is a list
#'   with `coefficients`, `vcov`, `loglik`, `parameters` (`mean`, the
#'   coefficients of the means, one column per coordinate; `loadings`; `sd`;
#'   `cor`, the factor correlations), `convergence` (`code` and `message` of
#'   [stats::optim()], `iterations`), `error` (the estimated integration error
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
factor_fit <- function(lower, upper = lower, factors = 1, mean = NULL, data = NULL,
                       oblique = FALSE, se = c("hessian", "opg", "sandwich"), start = NULL,
                       trace = FALSE, tol = 1e-8, order = NULL, threads = NULL,
                       control = list()) {
  call <- match.call()
  se <- match.arg(se)
  bounds <- check_bounds(lower, upper)
  check_flag(oblique, "oblique")
  check_flag(trace, "trace")
  check_tol(tol)
  N <- nrow(bounds$lower)
  q <- check_factors(factors, ncol(bounds$lower))
  if (!is.null(order)) order <- check_order(order, q)
  threads <- check_threads(threads)
  X <- mean_design(mean, data, N)
  layout <- fit_layout(X, fit_coordinates(bounds), q, oblique && q > 1)
  theta <- if (is.null(start)) start_values(bounds, X, layout) else
    working_start(start, layout)
  control <- utils::modifyList(list(maxit = 500, reltol = 1e-10), control)

  progress <- fit_progress(control$maxit + if (se == "opg") 0 else 2 * length(theta),
                           environment())
  likelihood <- function(theta, warn = FALSE) {
    fit_likelihood(theta, bounds, X, layout, tol, order, threads, warn)
  }
  evaluate <- function(theta) {
    result <- likelihood(theta)
    list(value = sum(result$loglik),
         gradient = colSums(row_gradients(result, theta, layout, X)))
  }
  optimum <- maximise(evaluate, theta, N, control, trace, progress)
  theta <- sign_normalised(optimum$par, layout)
  at_estimate <- likelihood(theta, warn = TRUE)
  gradients <- row_gradients(at_estimate, theta, layout, X)
  total_gradient <- function(theta) {
    progress("standard errors")
    evaluate(theta)$gradient
  }
  working_vcov <- working_covariance(se, gradients, total_gradient, theta)
  jacobian <- natural_jacobian(theta, layout)
  if (optimum$convergence != 0) {
    warning(sprintf("factor_fit(): the optimiser stopped before converging (optim() code %d%s); the estimates may be off: raise `control$maxit` or try other `start` values.",
                    optimum$convergence,
                    if (is.null(optimum$message)) "" else paste0(", ", optimum$message)),
            call. = FALSE)
  }
  coefficients <- natural_parameters(theta, layout)
  structure(list(
    coefficients = coefficients,
    vcov = with_dimnames(jacobian %*% working_vcov %*% t(jacobian), names(coefficients),
                         names(coefficients)),
    se = se, loglik = sum(at_estimate$loglik), df = length(theta), nobs = N,
    parameters = unpack(theta, layout),
    convergence = list(code = optimum$convergence, message = optimum$message,
                       iterations = optimum$counts[["gradient"]],
                       gradient = max(abs(colSums(gradients)))),
    error = sum(at_estimate$error), lower = bounds$lower, upper = bounds$upper,
    rows = bounds$labels$rows, X = X, oblique = layout$oblique, tol = tol, order = order,
    threads = threads, call = call),
    class = "quadmom_fit")
}

check_factors <- function(factors, n) {
  if (!is.numeric(factors) || length(factors) != 1 || !is.finite(factors) ||
      factors != round(factors) || factors < 1 || factors >= n) {
    stop(sprintf("`factors` must be a whole number from 1 to %d, one less than the number of coordinates.",
                 n - 1), call. = FALSE)
  }
  as.integer(factors)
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
  X
}

# Where each parameter sits in the working vector: the mean coefficients
# (p x n, one column per coordinate), the free loadings, log sd, and the
# correlation parameters; with the names of the natural parameters.
fit_layout <- function(X, coordinates, q, oblique) {
  n <- length(coordinates)
  p <- ncol(X)
  factor_names <- paste0("F", seq_len(q))
  rows <- row(matrix(0, n, q))
  columns <- col(matrix(0, n, q))
  free <- if (oblique) rows > q | rows == columns else rows >= columns
  pairs <- which(lower.tri(diag(q)), arr.ind = TRUE)
  if (!oblique) pairs <- pairs[0, , drop = FALSE]
  terms <- colnames(X)
  mean_names <- if (identical(terms, "(Intercept)")) paste0("mean:", coordinates) else
    paste0("mean:", rep(coordinates, each = p), ":", terms)
  sizes <- c(mean = p * n, loadings = sum(free), log_sd = n, cor = nrow(pairs))
  ends <- cumsum(sizes)
  index <- lapply(stats::setNames(names(sizes), names(sizes)), function(part) {
    seq_len(sizes[[part]]) + ends[[part]] - sizes[[part]]
  })
  list(n = n, p = p, q = q, oblique = oblique, free = free, pairs = pairs, index = index,
       coordinates = coordinates, factors = factor_names, terms = terms,
       names = c(mean_names,
                 sprintf("loading:%s:%s", coordinates[rows[free]], factor_names[columns[free]]),
                 sprintf("sd:%s", coordinates),
                 sprintf("cor:%s:%s", factor_names[pairs[, 2]], factor_names[pairs[, 1]])))
}

# The model of the working parameters `theta`.
unpack <- function(theta, layout) {
  loadings <- matrix(0, layout$n, layout$q,
                     dimnames = list(layout$coordinates, layout$factors))
  loadings[layout$free] <- theta[layout$index$loadings]
  root <- correlation_root(theta[layout$index$cor], layout)
  list(mean = matrix(theta[layout$index$mean], layout$p,
                     dimnames = list(layout$terms, layout$coordinates)),
       loadings = loadings,
       sd = stats::setNames(exp(theta[layout$index$log_sd]), layout$coordinates),
       cor = with_dimnames(tcrossprod(root), layout$factors, layout$factors), root = root)
}

# The lower-triangular root of the factor correlations: row k is
# (w_k1, ..., w_k,k-1, 1) scaled to length 1.
correlation_root <- function(w, layout) {
  root <- diag(layout$q)
  root[layout$pairs] <- w
  root / sqrt(rowSums(root^2))
}

# The derivatives of the correlation matrix with respect to each correlation
# parameter, one column per parameter (q^2 rows, column-major).
correlation_derivatives <- function(root, layout) {
  q <- layout$q
  vapply(seq_len(nrow(layout$pairs)), function(m) {
    k <- layout$pairs[m, 1]
    length_k <- sqrt(sum((root[k, ] / root[k, k])^2))
    d_root <- matrix(0, q, q)
    d_root[k, ] <- -root[k, ] * root[k, layout$pairs[m, 2]] / length_k
    d_root[k, layout$pairs[m, 2]] <- d_root[k, layout$pairs[m, 2]] + 1 / length_k
    as.vector(d_root %*% t(root) + root %*% t(d_root))
  }, numeric(q * q))
}

# The working parameters of a model on the natural scale.
pack <- function(mean, loadings, sd, cor, layout) {
  root <- t(chol(cor))
  c(as.vector(mean), loadings[layout$free], log(sd), (root / diag(root))[layout$pairs])
}

natural_parameters <- function(theta, layout) {
  model <- unpack(theta, layout)
  stats::setNames(c(as.vector(model$mean), model$loadings[layout$free], model$sd,
                    model$cor[layout$pairs]), layout$names)
}

# The derivatives of the natural parameters with respect to the working ones.
natural_jacobian <- function(theta, layout) {
  jacobian <- diag(length(theta))
  sd <- layout$index$log_sd
  jacobian[cbind(sd, sd)] <- exp(theta[sd])
  cor <- layout$index$cor
  if (length(cor) > 0) {
    d_cor <- correlation_derivatives(unpack(theta, layout)$root, layout)
    jacobian[cor, cor] <- d_cor[(layout$pairs[, 2] - 1) * layout$q + layout$pairs[, 1], ,
                                drop = FALSE]
  }
  jacobian
}

# Working starting values from the natural ones in `start`.
working_start <- function(start, layout) {
  if (!is.numeric(start) || length(start) != length(layout$names) || !all(is.finite(start))) {
    stop(sprintf("`start` must be NULL or a numeric vector of %d finite values, in the order of coef().",
                 length(layout$names)), call. = FALSE)
  }
  theta <- rep(0, length(start))
  theta[layout$index$loadings] <- start[layout$index$loadings]
  model <- unpack(theta, layout)
  cor <- model$cor
  cor[layout$pairs] <- start[layout$index$cor]
  cor[layout$pairs[, 2:1, drop = FALSE]] <- start[layout$index$cor]
  sd <- start[layout$index$log_sd]
  if (any(sd <= 0) || min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) <= 0) {
    stop("`start` must have positive standard deviations and positive definite correlations.",
         call. = FALSE)
  }
  pack(start[layout$index$mean], model$loadings, sd, cor, layout)
}

# Starting values: the means by least squares, then factanal() on the
# residuals' covariance (principal axes where it fails), rotated to the
# layout's pattern; censored values at their finite bounds, missing ones at
# their column's mean.
start_values <- function(bounds, X, layout) {
  y <- imputed(bounds$lower, bounds$upper)
  mean <- qr.coef(qr(X), y)
  mean[is.na(mean)] <- 0
  residuals <- y - X %*% mean
  cov <- crossprod(residuals) / nrow(y)
  scale <- sqrt(diag(cov))
  scale[!(scale > 0)] <- 1
  q <- layout$q
  correlation <- stats::cov2cor(cov + diag(1e-8, nrow(cov)))
  standardised <- tryCatch(
    suppressWarnings(stats::factanal(covmat = correlation, factors = q,
                                     rotation = "none")$loadings[, seq_len(q)]),
    error = function(e) principal_axes(correlation, q))
  loadings <- matrix(standardised * scale, ncol = q)
  sd <- pmax(sqrt(pmax(1 - rowSums(matrix(standardised, ncol = q)^2), 0)) * scale,
             0.1 * scale)
  pattern <- to_pattern(loadings, layout)
  pack(mean, pattern$loadings, sd, pattern$cor, layout)
}

imputed <- function(lower, upper) {
  y <- ifelse(is.finite(lower) & is.finite(upper), (lower + upper) / 2,
              ifelse(is.finite(lower), lower, upper))
  y[!is.finite(y)] <- NA
  means <- colMeans(y, na.rm = TRUE)
  means[is.na(means)] <- 0
  y[is.na(y)] <- means[col(y)[is.na(y)]]
  y
}

principal_axes <- function(cor, q) {
  e <- eigen(cor, symmetric = TRUE)
  e$vectors[, seq_len(q), drop = FALSE] %*% diag(sqrt(pmax(e$values[seq_len(q)], 0)), q)
}

# Loadings of the same model with zeros where the layout has no free
# loading: rotated to lower-triangular form, or with oblique factors
# transformed so that the first q coordinates each load on one factor.
to_pattern <- function(loadings, layout) {
  q <- layout$q
  top <- loadings[seq_len(q), , drop = FALSE]
  cor <- diag(q)
  if (layout$oblique) {
    size <- sqrt(rowSums(top^2))
    transform <- tryCatch(solve(top) %*% diag(size, q), error = function(e) NULL)
    if (!is.null(transform) && all(size > 0)) {
      loadings <- loadings %*% transform
      cor <- tcrossprod(top) / tcrossprod(size)
    }
  } else {
    loadings <- loadings %*% qr.Q(qr(t(top)))
  }
  loadings[!layout$free] <- 0
  if (min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) < 1e-6) cor <- diag(q)
  list(loadings = loadings, cor = cor)
}

# The same model with each factor's sign chosen so that coordinate k loads
# positively on factor k.
sign_normalised <- function(theta, layout) {
  model <- unpack(theta, layout)
  signs <- ifelse(diag(model$loadings[seq_len(layout$q), , drop = FALSE]) < 0, -1, 1)
  pack(model$mean, model$loadings %*% diag(signs, layout$q), model$sd,
       model$cor * tcrossprod(signs), layout)
}

# The log-likelihood contributions at `theta`, with their derivatives.
fit_likelihood <- function(theta, bounds, X, layout, tol, order, threads, warn) {
  model <- unpack(theta, layout)
  observation_results(bounds$lower, bounds$upper, X %*% model$mean, model$sd,
                      model$loadings, rep(0, layout$q), model$cor, order, threads, tol,
                      score = TRUE, moments = FALSE, caller = "factor_fit", warn = warn)
}

# The derivatives of each observation's log-likelihood with respect to the
# working parameters, one row per observation.
row_gradients <- function(result, theta, layout, X) {
  score <- result$score
  model <- unpack(theta, layout)
  N <- nrow(X)
  by_mean <- do.call(cbind, lapply(seq_len(layout$n), function(i) score$mu[, i] * X))
  by_loadings <- matrix(score$loadings, N)[, which(layout$free), drop = FALSE]
  by_log_sd <- score$sd * rep(model$sd, each = N)
  by_cor <- matrix(score$latent_cov, N) %*% correlation_derivatives(model$root, layout)
  cbind(by_mean, by_loadings, by_log_sd, by_cor)
}

# optim(BFGS) on the average negative log-likelihood; `evaluate` gives the
# log-likelihood with its gradient, kept for the call that asks for the
# gradient at the same point.
maximise <- function(evaluate, theta, N, control, trace, progress) {
  last <- list(theta = NULL)
  at <- function(theta) {
    if (!identical(theta, last$theta)) last <<- c(list(theta = theta), evaluate(theta))
    last
  }
  iteration <- 0L
  objective <- function(theta) -at(theta)$value / N
  gradient <- function(theta) {
    point <- at(theta)
    iteration <<- iteration + 1L
    message <- sprintf("iteration %d: log-likelihood %s, largest gradient %s", iteration,
                       format(point$value, digits = 10),
                       format(max(abs(point$gradient)), digits = 3))
    if (trace) cat(message, "\n", sep = "")
    progress(message)
    -point$gradient / N
  }
  stats::optim(theta, objective, gradient, method = "BFGS", control = control)
}

# A function that reports one step of progress through progressr, when it is
# installed, for the call whose frame is `envir`.
fit_progress <- function(steps, envir) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function(message) invisible())
  step <- progressr::progressor(steps = steps, envir = envir)
  function(message) step(message = message)
}

# The covariance of the working parameters: the inverse observed information
# (the Hessian by central differences of the gradient), the inverse outer
# product of the gradients, or the sandwich of both.
working_covariance <- function(se, gradients, total_gradient, theta) {
  opg <- crossprod(gradients)
  if (se == "opg") return(inverse_or_na(opg, "outer product of the gradients"))
  information <- -difference_hessian(total_gradient, theta)
  inverse <- inverse_or_na(information, "negative Hessian")
  if (se == "hessian") inverse else inverse %*% opg %*% inverse
}

difference_hessian <- function(gradient, theta) {
  steps <- 1e-4 * pmax(abs(theta), 1)
  hessian <- vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, steps[k])
    (gradient(theta + e) - gradient(theta - e)) / (2 * steps[k])
  }, numeric(length(theta)))
  (hessian + t(hessian)) / 2
}

# The inverse of a symmetric matrix that should be positive definite; NA
# with a warning where it is not.
inverse_or_na <- function(x, what) {
  values <- eigen(x, symmetric = TRUE, only.values = TRUE)$values
  if (!(min(values) > 1e-10 * max(abs(values)))) {
    warning(sprintf("factor_fit(): the %s is not positive definite at the estimate; the standard errors are NA. The model may not be identified.",
                    what), call. = FALSE)
    return(matrix(NA_real_, nrow(x), ncol(x)))
  }
  solve(x)
}
