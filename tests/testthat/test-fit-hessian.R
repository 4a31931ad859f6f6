# The second derivatives of the log-likelihood from the grids: each row's
# by mu, sd and the loadings against differences of its analytic score, and
# a fit's in its working parameters against differences of its gradient.

row_hessians <- function(lower, upper, mu, sd, loadings, latent_mean, latent_cov, order = NULL) {
  quadmom:::observation_results(lower, upper, mu, sd, loadings, latent_mean, latent_cov, order,
                                1L, 1e-12, score = TRUE, moments = FALSE, caller = "test",
                                hessian = TRUE)
}

# Central differences of every row's score by its mu, sd and loadings: an
# N x h x h array. A row's mu moves its score alone, so one shift of a
# column of mu serves every row.
score_differences <- function(case, step = 1e-5) {
  n <- length(case$sd)
  N <- nrow(case$lower)
  gradients <- function(change) {
    s <- do.call(row_hessians, modifyList(case, change))$score
    cbind(s$mu, s$sd, matrix(s$loadings, N))
  }
  h <- n * (2 + ncol(case$loadings))
  out <- array(0, c(N, h, h))
  for (k in seq_len(h)) {
    shifted <- function(by) {
      if (k <= n) {
        mu <- case$mu
        mu[, k] <- mu[, k] + by
        return(gradients(list(mu = mu)))
      }
      if (k <= 2 * n) return(gradients(list(sd = replace(case$sd, k - n, case$sd[k - n] + by))))
      loadings <- case$loadings
      loadings[k - 2 * n] <- loadings[k - 2 * n] + by
      gradients(list(loadings = loadings))
    }
    out[, , k] <- (shifted(step) - shifted(-step)) / (2 * step)
  }
  out
}

test_that("each row's second derivatives are the derivatives of its score", {
  mixed <- list(
    lower = rbind(c(-Inf, 0.3, 1.2, -1), c(0.2, 0.2, -Inf, 0.5), c(-0.5, 0.49, 2, -Inf)),
    upper = rbind(c(0.5, 0.3, Inf, 2), c(1.4, 0.2, 0.1, 0.5001), c(0.7, 0.5, Inf, 1)),
    mu = matrix(c(0.2, -0.1, 0.4, 0.15), 3, 4, byrow = TRUE),
    sd = c(0.8, 1.3, 0.6, 0.2),
    loadings = matrix(c(0.7, -0.4, 0.9, 0.3, 0.2, 0.5, -0.6, 0.1), 4),
    latent_mean = c(0.2, -0.1), latent_cov = matrix(c(1, 0.3, 0.3, 0.8), 2))
  cases <- list(
    # exact values, a narrow interval (its series), one-sided and open bounds
    "two factors, mixed rows" = mixed,
    # far in the upper tail (the ratios' tail forms), data in large units
    "one factor, tails" = list(
      lower = rbind(c(700, -Inf, 7), c(100, 30, -Inf)), upper = rbind(c(Inf, 20, 7), c(400, 30, -2)),
      mu = matrix(c(10, 0, 1), 2, 3, byrow = TRUE), sd = c(100, 4, 0.5),
      loadings = matrix(c(60, 2, 0.6), 3), latent_mean = 0, latent_cov = matrix(1)),
    # sparse grids, whose weights are signed
    "three factors" = list(
      lower = rbind(c(-Inf, 0, -1, 0.5, -Inf)), upper = rbind(c(0.4, Inf, 1, 0.5, 1)),
      mu = matrix(c(0, 0.2, -0.1, 0.3, 0), 1), sd = c(0.7, 0.9, 0.8, 0.6, 1.1),
      loadings = matrix(c(0.8, 0.3, 0.5, 0.2, 0.6, 0, 0.7, -0.3, 0.4, 0.2, 0.1, 0, 0.6, 0.5, -0.4), 5),
      latent_mean = c(0, 0, 0), latent_cov = diag(3)),
    # a singular factor covariance
    "two factors of rank one" = modifyList(mixed, list(latent_cov = matrix(c(1, 0.5, 0.5, 0.25), 2)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    result <- do.call(row_hessians, case)
    differences <- score_differences(case)
    for (i in seq_len(nrow(case$lower))) {
      expected <- differences[i, , ]
      expect_lt(max(abs(result$hessian[i, , ] - expected)) / max(1, abs(expected)), 1e-6,
                label = sprintf("%s, row %d", name, i))
    }
  }
})

# A fit's evaluator, at its working parameters from the starting values
# moved off them a little, with the sds of the simulation (factanal()'s can
# be small enough to make the grids climb far).
fit_case <- function(lower, upper, X, pattern, oblique, selection = NULL, exploratory = FALSE) {
  ns <- asNamespace("quadmom")
  bounds <- ns$check_fit_data(lower, upper)
  layout <- ns$fit_layout(X, ns$fit_coordinates(bounds), pattern, oblique, exploratory)
  if (!is.null(selection)) {
    selection <- ns$fit_selection(selection, layout$coordinates, X)
    bounds <- ns$selected_bounds(bounds, selection)
  }
  theta <- ns$start_values(bounds, X, layout)
  theta <- theta + 0.05 * seq_along(theta) / length(theta)
  theta[layout$index$log_sd] <- log(0.5)
  list(evaluator = ns$fit_evaluator(bounds, X, layout, 1e-9, NULL, 1L, NULL, selection),
       theta = theta)
}

test_that("a fit's Hessian is the derivative of its gradient, in every part of the model", {
  set.seed(3)
  N <- 90
  f <- matrix(rnorm(N * 2), N) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  L <- cbind(c(0.8, 0.6, 0.7, 0, 0), c(0, 0, 0.3, 0.9, 0.5))
  x <- rnorm(N)
  y <- 1 + 0.5 * x + f %*% t(L) + matrix(rnorm(N * 5, sd = 0.5), N)
  top <- y > 1.8
  X <- cbind(`(Intercept)` = 1, x = x)
  one <- matrix(1, N, 1, dimnames = list(NULL, "(Intercept)"))
  # rows that repeat count for as many
  twice <- c(seq_len(N), 1:20)
  cases <- list(
    "oblique, a covariate, top-coded" = fit_case(y, ifelse(top, Inf, y), X, ifelse(L != 0, NA, 0),
                                                 TRUE),
    "selected in a rectangle" = fit_case(ifelse(top, 1.8, y), ifelse(top, 2.5, y), one,
                                         ifelse(L != 0, NA, 0), TRUE,
                                         selection = list(lower = -3, upper = 2.5)),
    "exploratory, repeated rows" = fit_case(
      ifelse(top, 1.8, y)[twice, ], ifelse(top, Inf, y)[twice, ], one[twice, , drop = FALSE],
      quadmom:::exploratory_pattern(5, 2, FALSE), FALSE, exploratory = TRUE)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    analytic <- case$evaluator$estimate(case$theta, hessian = TRUE)$hessian
    gradient <- function(theta) case$evaluator$evaluate(theta)$gradient
    expected <- quadmom:::difference_hessian(gradient, case$theta)
    expect_lt(max(abs(analytic - expected)) / max(abs(expected)), 1e-5, label = name)
  }
})
