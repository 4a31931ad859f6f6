# The log-likelihood of a factor fit and its derivatives in the working
# parameters.

# The log-likelihood contributions at `theta`, with their derivatives, to
# `tol` by the ladder of rules from order `start`. With a `selection` (of
# fit_selection()), each row's contribution is divided by the probability of
# the rectangle, from the same integrator: the likelihood of a row of the
# rectangle's bounds, all its coordinates censored. With `hessian`, each
# row's second derivatives as well, one row of h^2 each (see hessian_sums()),
# and without `twin_check` sparse grids unchecked by their twins. The rows
# differ (batch_sums() takes each distinct row once), as do those
# of the rectangle (one per distinct row of the design).
fit_likelihood <- function(theta, bounds, X, layout, tol, order, threads, warn,
                           selection = NULL, start = default_order, hessian = FALSE,
                           twin_check = TRUE) {
  model <- unpack(theta, layout)
  contributions <- function(lower, upper, X) {
    observation_results(lower, upper, X %*% model$mean, model$sd, model$loadings,
                        rep(0, layout$q), model$cor, order, threads, tol, score = TRUE,
                        moments = FALSE, caller = "factor_fit", warn = warn, start = start,
                        hessian = hessian, share = FALSE, twin_check = twin_check)
  }
  result <- contributions(bounds$lower, bounds$upper, X)
  if (hessian) result$hessian <- one_row_each(result$hessian, nrow(X))
  if (is.null(selection)) return(result)
  rectangle <- contributions(selection$rows$lower, selection$rows$upper, selection$X)
  if (hessian) rectangle$hessian <- one_row_each(rectangle$hessian, nrow(selection$X))
  index <- selection$index
  result$loglik <- result$loglik - rectangle$loglik[index]
  result$error <- result$error + rectangle$error[index]
  result$selection <- list(score = rectangle$score, hessian = rectangle$hessian,
                           X = selection$X, index = index, log_prob = rectangle$loglik)
  result
}

# The array of N rows' second derivatives as a matrix of one row each,
# without a copy.
one_row_each <- function(x, N) {
  dim(x) <- c(N, length(x) %/% max(1L, N))
  x
}

# The derivatives of each observation's log-likelihood with respect to the
# working parameters, one row per observation.
row_gradients <- function(result, theta, layout, X) {
  model <- unpack(theta, layout)
  gradients <- score_gradients(result$score, model, layout, X)
  rectangle <- result$selection
  if (is.null(rectangle)) return(gradients)
  gradients - score_gradients(rectangle$score, model, layout,
                              rectangle$X)[rectangle$index, , drop = FALSE]
}

score_gradients <- function(score, model, layout, X) {
  N <- nrow(X)
  by_mean <- do.call(cbind, lapply(seq_len(layout$n), function(i) score$mu[, i] * X))
  by_loadings <- matrix(score$loadings, N)[, which(layout$free), drop = FALSE]
  by_log_sd <- score$sd * rep(model$sd, each = N)
  by_cor <- matrix(score$latent_cov, N) %*% correlation_derivatives(model$root, layout)
  cbind(by_mean, by_loadings, by_log_sd, by_cor)
}
