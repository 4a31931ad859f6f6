# The log-likelihood of a factor fit and its derivatives in the working
# parameters.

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
