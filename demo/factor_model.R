# The built-in two-factor model of six test scores, truncated to a selection
# rectangle: the adaptive quadrature grid of the abilities, the probability of
# being selected (beside that of a plain grid of the same order, from the
# low-level routines), and the mean and covariance of the selected
# candidates' scores.
library(quadmom)

model <- factor_model
order <- 20
grid <- adaptive_grid(order, model$lower, model$upper, model$mu, model$sd, model$loadings,
                      model$latent_mean, model$latent_cov)
plain <- mgauss_hermite(order, model$latent_mean, model$latent_cov, 0)
cat(sprintf("Gauss-Hermite grid of order %d at the mode of the integrand: %d points\n\n",
            order, nrow(grid$nodes)))

selected <- truncated_moments(model$lower, model$upper, model$mu, model$sd, model$loadings,
                              model$latent_mean, model$latent_cov, order = order)
plain_prob <- getprobab(model$mu, model$sd, model$lower, model$upper, model$loadings, plain)

cat(sprintf("P(selected) = %.12f, log %.12f (plain grid of the same order: %.12f)\n\n",
            selected$prob, selected$log_prob, plain_prob))
scores <- data.frame(
  lower = model$lower, upper = model$upper, mean = model$mu,
  sd = sqrt(model$sd^2 + rowSums((model$loadings %*% model$latent_cov) * model$loadings)),
  truncated_mean = selected$mean,
  truncated_sd = sqrt(diag(selected$cov))
)
print(round(scores, 3))
cat("\nTruncated correlation of the scores:\n")
correlation <- cov2cor(selected$cov)
print(round(correlation, 3))
