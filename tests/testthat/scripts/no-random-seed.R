# Calls every export of quadmom in a fresh session and prints whether the
# session has gained a .Random.seed: none of them draws random numbers.
# Run by test-random-numbers.R in a child R process.
suppressPackageStartupMessages(library(quadmom))
L <- matrix(0.6, 3, 1)
grid <- mgauss_hermite(5, 0, matrix(1), 0)
p <- getprobab(c(0, 0.3, -0.2), rep(0.8, 3), rep(-1, 3), rep(1, 3), L, grid)
invisible(list(
  univariatequadmom(2, 0, -1, 1, 1),
  getExpect(c(1, 0, 2), rep(-1, 3), rep(1, 3), c(0, 0.3, -0.2), rep(0.8, 3), p, L, matrix(0),
            grid$weights, grid$nodes),
  getMeanVar(rep(-1, 3), rep(1, 3), c(0, 0.3, -0.2), rep(0.8, 3), p, L, matrix(0),
             grid$weights, grid$nodes),
  adaptive_grid(10, -1, 1, c(0, 0.3, -0.2), 0.8, L),
  truncated_moments(-1, 1, c(0, 0.3, -0.2), 0.8, L),
  truncated_moments(-1, 1, c(0, 0.3, -0.2), 0.8, L, adaptive = FALSE, moments = FALSE),
  factor_loglik(rbind(c(-1, 0.2, 0.5), c(0, -Inf, 0.1)), rbind(c(1, 0.2, Inf), c(1, 0, 2)),
                c(0, 0.3, -0.2), 0.8, L, score = TRUE),
  conditional_moments(c(-1, 0.2, 0.5), c(1, 0.2, Inf), c(0, 0.3, -0.2), 0.8, L),
  rcpparma_hello_world(), rcpparma_outerproduct(1:3), rcpparma_innerproduct(1:3),
  rcpparma_bothproducts(1:3),
  try(getprobab(1:2, 1, -1, 1, matrix(0), grid), silent = TRUE)
))
cat("random seed:", exists(".Random.seed", envir = globalenv()), "\n")
