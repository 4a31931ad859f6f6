# Models that several test files share.

# A two-factor model of three coordinates, and truncated_moments() on it with
# some arguments changed.
three <- list(lower = c(-1, -Inf, 0.5), upper = c(1.5, 0.3, Inf), mu = c(0.2, -0.1, 0.4),
              sd = c(1, 0.8, 1.2), loadings = matrix(c(0.6, 0.3, 0.5, 0.2, 0.7, -0.4), 3),
              latent_mean = c(0.3, -0.2), latent_cov = matrix(c(1, 0.3, 0.3, 0.8), 2))
call_with <- function(model, ...) {
  args <- utils::modifyList(model[c("lower", "upper", "mu", "sd", "loadings", "latent_mean",
                                    "latent_cov")], list(...))
  do.call(truncated_moments, args)
}

# One factor, interval-censored coordinates of different parameters, with
# bounds on a grid of 1/4 so that shifting the model keeps them exact.
interval_censored <- function(n, seed, half_width = 0.25) {
  with_seed(seed, {
    centre <- round(runif(n, -1, 2) * 4) / 4
    list(lower = centre - half_width, upper = centre + half_width,
         mu = round(runif(n, -0.3, 0.3) * 8) / 8, sd = round(runif(n, 0.4, 0.9), 2),
         loadings = matrix(round(runif(n, 0.3, 0.9), 2)))
  })
}
