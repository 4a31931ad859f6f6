# The built-in two-factor model of six test scores, truncated to a selection
# rectangle: the quadrature grid of the abilities, the probability of being
# selected, and the mean and covariance of the selected candidates' scores.
library(quadmom)

model <- factor_model
order <- 20
grid <- mgauss_hermite(order, model$latent_mean, model$latent_cov, 0)
cat(sprintf("Gauss-Hermite grid of order %d: %d points, weights summing to %.12f\n\n",
            order, nrow(grid$nodes), sum(grid$weights)))

prob <- getprobab(model$mu, model$sd, model$lower, model$upper, model$loadings, grid)
moments <- getMeanVar(model$lower, model$upper, model$mu, model$sd, prob,
                      model$loadings, matrix(0), grid$weights, grid$nodes)

cat(sprintf("P(selected) = %.8f\n\n", prob))
scores <- data.frame(
  lower = model$lower, upper = model$upper, mean = model$mu,
  sd = sqrt(model$sd^2 + rowSums((model$loadings %*% model$latent_cov) * model$loadings)),
  truncated_mean = moments$tmean[, 1],
  truncated_sd = sqrt(diag(moments$tvar))
)
print(round(scores, 3))
cat("\nTruncated correlation of the scores:\n")
correlation <- cov2cor(moments$tvar)
dimnames(correlation) <- list(names(model$mu), names(model$mu))
print(round(correlation, 3))
