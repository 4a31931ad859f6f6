# Writes data/factor_model.rda, the example model of the demo and the docs.
factor_model <- list(
  mu = c(verbal = 50, reading = 48, writing = 52, algebra = 45, geometry = 47, physics = 44),
  sd = c(6, 7, 6.5, 5, 6, 7),
  loadings = matrix(c(8, 7, 7.5, 2, 1, 1.5,
                      1, 1.5, 2, 8, 7, 6.5), ncol = 2,
                    dimnames = list(NULL, c("language", "quantitative"))),
  latent_mean = c(0, 0),
  latent_cov = matrix(c(1, 0.4, 0.4, 1), 2),
  lower = c(verbal = 55, reading = -Inf, writing = -Inf, algebra = 50, geometry = -Inf,
            physics = -Inf),
  upper = c(verbal = Inf, reading = Inf, writing = Inf, algebra = Inf, geometry = 60,
            physics = Inf)
)
save(factor_model, file = "data/factor_model.rda", version = 2, compress = "xz")
