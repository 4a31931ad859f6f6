# Accuracy of adaptive grids against integration over the factors, and their
# behaviour at the edges: unbounded rectangles, singular latent covariances,
# pruning and a failed mode search.

# Relative errors of the probability, the mean and the covariance of a
# one-factor model over a grid, against integration over the factor.
one_factor_errors <- function(case, grid, reference) {
  loadings <- matrix(case$loadings)
  prob <- getprobab(case$mu, case$sd, case$lower, case$upper, loadings, grid)
  mv <- getMeanVar(case$lower, case$upper, case$mu, case$sd, prob, loadings, matrix(0),
                   grid$weights, grid$nodes)
  c(prob = abs(prob / reference$prob - 1),
    mean = max(abs(mv$tmean[, 1] - reference$mean)) / max(abs(reference$mean)),
    cov = max(abs(mv$tvar - reference$cov)) / max(abs(reference$cov)))
}
one_factor_reference <- function(case) {
  integrate_one_factor(case$lower, case$upper, case$mu, case$sd, case$loadings, case$m,
                       case$s)
}
one_factor_grids <- function(case, order) {
  list(plain = mgauss_hermite(order, case$m, matrix(case$s^2), 0),
       adaptive = adaptive_grid(order, case$lower, case$upper, case$mu, case$sd,
                                matrix(case$loadings), case$m, matrix(case$s^2)))
}

# Five coordinates all above 2: the product of the interval probabilities
# peaks near f = 3, where a grid for N(0, 1) has little weight.
tail_case <- list(lower = rep(2, 5), upper = rep(Inf, 5), mu = rep(0, 5), sd = rep(0.6, 5),
                  loadings = rep(0.8, 5), m = 0, s = 1)

test_that("an adaptive grid reaches the tail of one factor where a plain one does not", {
  reference <- one_factor_reference(tail_case)
  at_20 <- lapply(one_factor_grids(tail_case, 20), one_factor_errors, case = tail_case,
                  reference = reference)
  expect_gt(at_20$plain[["prob"]], 1e-3)
  expect_lt(at_20$adaptive[["prob"]], 1e-8)
  expect_lt(at_20$adaptive[["mean"]], 1e-7)
  expect_lt(at_20$adaptive[["cov"]], 1e-6)
  expect_lt(at_20$adaptive[["cov"]], at_20$plain[["cov"]] / 1e3)
  # two more nodes bring the covariance under 1e-7 as well
  at_24 <- one_factor_errors(tail_case, one_factor_grids(tail_case, 24)$adaptive, reference)
  expect_lt(max(at_24), 1e-7)
  at_40 <- one_factor_errors(tail_case, one_factor_grids(tail_case, 40)$adaptive, reference)
  expect_lt(max(at_40), 1e-11)
  # At order 400 the outermost weights of the rule underflow to zero, where
  # the density ratio overflows.
  at_400 <- one_factor_grids(tail_case, 400)$adaptive
  expect_true(all(is.finite(at_400$weights)))
  expect_lt(one_factor_errors(tail_case, at_400, reference)[["prob"]], 1e-12)
})

test_that("an adaptive grid is no worse than a plain one away from the tails", {
  cases <- list(
    list(lower = c(-1, 0, -Inf), upper = c(1, Inf, 0.5), mu = c(0, 0.5, -0.3),
         sd = c(1, 0.7, 1.3), loadings = c(0.8, 0.5, -0.6), m = 0, s = 1),
    list(lower = c(-0.5, 0, -Inf), upper = c(1, Inf, 0.5), mu = c(0, 0.5, -0.3),
         sd = c(1, 0.7, 1.3), loadings = c(2, 1, -1.5), m = 0.4, s = 0.8)
  )
  for (case in cases) {
    reference <- one_factor_reference(case)
    for (order in c(5, 10, 20)) {
      errors <- lapply(one_factor_grids(case, order), one_factor_errors, case = case,
                       reference = reference)
      expect_true(all(errors$adaptive <= pmax(errors$plain, 1e-14)),
                  label = sprintf("order %d: adaptive %s, plain %s", order,
                                  toString(signif(errors$adaptive, 2)),
                                  toString(signif(errors$plain, 2))))
    }
  }
})

test_that("an adaptive grid reaches the tail of two correlated factors", {
  lower <- c(2, 1.9, 2.1, 2)
  upper <- rep(Inf, 4)
  mu <- c(0.1, -0.1, 0, 0.2)
  sd <- rep(0.75, 4)
  loadings <- cbind(c(0.6, 0.5, 0.3, 0.4), c(0.3, 0.4, 0.6, 0.5))
  latent_mean <- c(0.2, -0.1)
  latent_cov <- matrix(c(1, 0.3, 0.3, 0.9), 2)
  reference <- integrate_two_factors(lower, upper, mu, sd, loadings, latent_mean, latent_cov)
  error <- function(grid) {
    abs(getprobab(mu, sd, lower, upper, loadings, grid) / reference - 1)
  }
  expect_gt(error(mgauss_hermite(10, latent_mean, latent_cov, 0)), 1e-5)
  grid <- adaptive_grid(10, lower, upper, mu, sd, loadings, latent_mean, latent_cov)
  expect_identical(dim(grid$nodes), c(100L, 2L))
  expect_lt(error(grid), 1e-6)
  expect_lt(error(adaptive_grid(20, lower, upper, mu, sd, loadings, latent_mean,
                                latent_cov)), 1e-9)
})

test_that("the mode search finds the maximum of the log-integrand", {
  # One factor, u ~ N(0, 1): compare with optimize() on the direct formula.
  a <- c(1.5, -Inf, 0.2)
  b <- c(Inf, 0.5, 3)
  slopes <- matrix(c(1.2, -0.7, 0.4))
  log_integrand <- function(u) {
    dnorm(u, log = TRUE) + sum(log(pnorm(b - slopes * u) - pnorm(a - slopes * u)))
  }
  found <- quadmom:::latent_mode_search(a, b, slopes, 100L)
  best <- optimize(log_integrand, c(-5, 5), maximum = TRUE, tol = 1e-12)$maximum
  expect_equal(found$u, best, tolerance = 1e-6)
  h <- 1e-4
  curvature <- -(log_integrand(best + h) - 2 * log_integrand(best) +
                   log_integrand(best - h)) / h^2
  expect_equal(found$curvature[1, 1], curvature, tolerance = 1e-6)

  # A steep wall from a second coordinate (sd 1e-6 against a loading of 1)
  # stops the first one's pull toward 5: the full Newton step overshoots, and
  # only the halved steps reach the mode.
  wall <- function(u) {
    dnorm(u, log = TRUE) + pnorm(5 - u, lower.tail = FALSE, log.p = TRUE) +
      pnorm(10 - 1e6 * u, log.p = TRUE)
  }
  # (with a curvature of 2.5e7, rounding in the value leaves optimize() about
  # 1e-11 from the maximum, near 5.3e-6)
  best <- optimize(wall, c(-1e-4, 1e-4), maximum = TRUE, tol = 1e-15)$maximum
  expect_equal(quadmom:::latent_mode_search(c(5, -Inf), c(Inf, 10), matrix(c(1, 1e6)), 100L)$u,
               best,
               tolerance = 1e-5)

  # Narrow intervals leave rounding noise in the gradient; the search still
  # ends, at the maximum.
  a <- c(-22.3531580348467, -23.1946104894602)
  b <- c(-22.3531134539865, -23.1931236069484)
  slopes <- matrix(c(5.85544837062736, 2.21469885862664, -6.64137853805105, 8.1362230864504), 2)
  narrow <- quadmom:::latent_mode_search(a, b, slopes, 100L)
  value <- function(u) {
    -sum(u^2) / 2 + sum(log(pnorm(b - slopes %*% u) - pnorm(a - slopes %*% u)))
  }
  nearby <- lapply(1:20, function(k) narrow$u + 1e-4 * c(cos(k), sin(k)))
  expect_true(all(vapply(nearby, value, numeric(1)) < value(narrow$u)))

  # Random rectangles, some of them narrow and many standard deviations out:
  # the search always ends, at a finite point with a finite curvature.
  ended <- with_seed(3, vapply(1:300, function(k) {
    n <- sample(1:6, 1)
    lo <- rnorm(n, 0, 10)
    hi <- lo + 10^runif(n, -10, 1)
    lo[runif(n) < 0.2] <- -Inf
    hi[runif(n) < 0.2] <- Inf
    slopes <- matrix(rnorm(n * 2, 0, 10^runif(1, -2, 1.5)), n)
    found <- quadmom:::latent_mode_search(lo, hi, slopes, 100L)
    all(is.finite(c(found$u, found$curvature)))
  }, logical(1)))
  expect_true(all(ended))

  # Far in a tail the log interval probabilities still have their digits:
  # the mode of -u^2/2 + log Q(40 - u) lies where u = Q'/Q at 40 - u.
  far <- quadmom:::latent_mode_search(40, Inf, matrix(1), 100L)
  expect_equal(far$u, dnorm(40 - far$u) / pnorm(40 - far$u, lower.tail = FALSE),
               tolerance = 1e-12)
})

test_that("the log interval probability keeps its digits in both tails", {
  # Q(41) / Q(40) is below 1e-17, so P(40 < Z < 41) is Q(40) to working
  # precision; a narrow interval has probability width times the density at
  # its middle.
  log_q40 <- pnorm(40, lower.tail = FALSE, log.p = TRUE)
  cases <- list(
    list(lo = -Inf, hi = Inf, expected = 0),
    list(lo = -1, hi = 1, expected = log(pnorm(1) - pnorm(-1))),
    list(lo = 8, hi = Inf, expected = pnorm(8, lower.tail = FALSE, log.p = TRUE)),
    list(lo = 40, hi = 41, expected = log_q40),
    list(lo = -41, hi = -40, expected = log_q40),
    list(lo = -Inf, hi = -40, expected = log_q40),
    list(lo = 2, hi = 2 + 1e-9, expected = log(1e-9 * dnorm(2 + 5e-10))),
    list(lo = -3, hi = -3 + 1e-9, expected = log(1e-9 * dnorm(-3 + 5e-10)))
  )
  for (case in cases) {
    expect_equal(quadmom:::log_interval_probabilities(case$lo, case$hi), case$expected,
                 tolerance = 1e-7, label = sprintf("(%g, %g)", case$lo, case$hi))
  }
})

test_that("the curvature of each interval's log-probability stays within its bounds", {
  # -d2 is one minus the variance of a truncated standard normal, so the
  # curvature of -u^2/2 + log P(lo - u < Z < hi - u) lies in [1, 2], also where
  # rounding at wide standardised bounds or narrow intervals would leave it.
  intervals <- list(c(1e5, Inf), c(-Inf, -1e5), c(10^4.25, Inf), c(-3, -3 + 1e-9),
                    c(8, 8 + 1e-9), c(-1, 1), c(2, Inf))
  for (x in intervals) {
    curvature <- quadmom:::latent_curvature(x[1], x[2], matrix(1), 0)
    expect_gte(curvature, 1, label = toString(x))
    expect_lte(curvature, 2, label = toString(x))
  }
})

test_that("an unbounded rectangle gives the plain grid with unit density ratios", {
  latent_cov <- matrix(c(1, 0.4, 0.4, 0.5), 2)
  grid <- adaptive_grid(7, c(-Inf, -Inf), Inf, c(0, 1), 1, diag(2), c(0.5, -1), latent_cov)
  plain <- mgauss_hermite(7, c(0.5, -1), latent_cov, 0)
  expect_equal(sum(grid$weights), 1, tolerance = 1e-14)
  expect_equal(sort(grid$weights), sort(plain$weights), tolerance = 1e-14)
  expect_equal(colSums(grid$weights[, 1] * grid$nodes), c(0.5, -1), tolerance = 1e-14)
  expect_equal(crossprod(grid$nodes - rep(c(0.5, -1), each = 49), grid$weights[, 1] *
                           (grid$nodes - rep(c(0.5, -1), each = 49))),
               latent_cov, tolerance = 1e-14)
})

test_that("a singular latent covariance drops its zero directions", {
  # Two factors that are one: f = (g, 2g), g ~ N(0, 1).
  lower <- c(1, -Inf, 0.5)
  upper <- c(Inf, 0, 2)
  mu <- c(0, 0.3, -0.2)
  sd <- c(0.8, 1, 0.6)
  loadings <- cbind(c(0.5, 0.2, 0.1), c(0.1, -0.3, 0.3))
  latent_cov <- matrix(c(1, 2, 2, 4), 2)
  grid <- adaptive_grid(15, lower, upper, mu, sd, loadings, c(0, 0), latent_cov)
  expect_identical(dim(grid$nodes), c(15L, 2L))
  expect_equal(grid$nodes[, 2], 2 * grid$nodes[, 1], tolerance = 1e-14)
  combined <- as.vector(loadings %*% c(1, 2))
  one <- adaptive_grid(15, lower, upper, mu, sd, matrix(combined))
  expect_equal(getprobab(mu, sd, lower, upper, loadings, grid),
               getprobab(mu, sd, lower, upper, matrix(combined), one), tolerance = 1e-13)

  # Rank-one covariances whose zero eigenvalue computes as a tiny positive
  # number: still one direction.
  for (direction in list(c(1, 3), c(0.6, 0.8), c(1, 1, 1))) {
    q <- length(direction)
    rank_one <- adaptive_grid(15, lower, upper, mu, sd, matrix(0.3, 3, q), rep(0, q),
                              tcrossprod(direction))
    expect_identical(dim(rank_one$nodes), c(15L, q), label = toString(direction))
  }
})

test_that("pruning applies to the adaptive grid", {
  args <- list(lower = c(2, 1.9, 2.1, 2), upper = Inf, mu = rep(0, 4), sd = 0.75,
               loadings = cbind(c(0.6, 0.5, 0.3, 0.4), c(0.3, 0.4, 0.6, 0.5)))
  full <- do.call(adaptive_grid, c(list(order = 12), args))
  pruned <- do.call(adaptive_grid, c(list(order = 12, prune = 0.3), args))
  expect_lt(nrow(pruned$nodes), nrow(full$nodes))
  # the points kept are those of the full grid
  kept <- match(do.call(paste, as.data.frame(pruned$nodes)),
                do.call(paste, as.data.frame(full$nodes)))
  expect_false(anyNA(kept))
  expect_identical(pruned$weights, full$weights[kept, , drop = FALSE])
})

test_that("a failed mode search says what to try", {
  failed <- function(reason) {
    paste0("The search for the mode of the integrand over the latent factors failed: ",
           reason, ". Check that the rectangle's probability is not zero at working ",
           "precision, and that no `sd` is vanishingly small against its loadings, which ",
           "makes the integrand a step.")
  }
  # log Q(1e200) underflows to -Inf even on the log scale
  expect_error(adaptive_grid(10, 1e200, Inf, 0, 1, matrix(1)),
               failed("the log-probability of the rectangle is not finite at the latent mean"),
               fixed = TRUE)
  expect_error(truncated_moments(1e200, Inf, 0, 1, matrix(1)),
               failed("the log-probability of the rectangle is not finite at the latent mean"),
               fixed = TRUE)
  expect_error(quadmom:::latent_mode_search(3, Inf, matrix(2), 1L),
               failed("Newton's method did not converge in 1 steps"), fixed = TRUE)
  # an sd of 1e-200 against a loading of 1 makes the interval probability a
  # step function of the factor, of infinite curvature at its edge
  expect_error(adaptive_grid(10, 0, Inf, 0, 1e-200, matrix(1)),
               failed("the curvature of the log-integrand is not finite"), fixed = TRUE)
})

test_that("adaptive_grid() checks its arguments as truncated_moments() does", {
  expect_error(adaptive_grid(0, 0, 1, 0, 1, matrix(1)),
               "`order` must be a whole number of at least 1.", fixed = TRUE)
  expect_error(adaptive_grid(10, 1, 0, 0, 1, matrix(1)),
               "`lower` must be below `upper` in every coordinate.", fixed = TRUE)
  expect_error(adaptive_grid(10, 0, 1, 0, 1, matrix(1), latent_cov = matrix(-1)),
               "`latent_cov` must be a symmetric positive semi-definite 1 x 1 matrix.",
               fixed = TRUE)
})
