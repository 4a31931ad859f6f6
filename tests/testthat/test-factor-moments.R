# The compiled path of truncated_moments(): log-scale probabilities and the
# law of total covariance, against integration over the factors on the log
# scale.

expect_matches_reference <- function(tm, ref, which, label) {
  expect_equal(tm$log_prob, ref$log_prob, tolerance = 1e-10, label = label)
  expect_equal(unname(tm$mean[which]), ref$mean, tolerance = 1e-10, label = label)
  expect_equal(unname(tm$cov[which, which]), ref$cov, tolerance = 1e-10, label = label)
}

test_that("one factor: log_prob, mean and covariance match integration at any n", {
  cases <- list(
    list(n = 5, seed = 5, m = 0.4, s = 0.7),
    list(n = 300, seed = 300, m = 0, s = 1, half_width = 0.15),
    list(n = 3000, seed = 3000, m = 0, s = 1)
  )
  for (case in cases) {
    model <- interval_censored(case$n, case$seed, if (is.null(case$half_width)) 0.25
                               else case$half_width)
    which <- unique(c(1, 2, case$n))
    ref <- with(model, integrate_log_scale(lower, upper, mu, sd, loadings, case$m,
                                           matrix(case$s^2), which))
    tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings, case$m,
                                        matrix(case$s^2)))
    expect_matches_reference(tm, ref, which, sprintf("n = %d", case$n))
    expect_identical(tm$prob, exp(tm$log_prob))
  }
})

test_that("a probability below the smallest double keeps its log, mean and covariance", {
  model <- interval_censored(300, 300, 0.15)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  expect_lt(tm$log_prob, log(.Machine$double.xmin))
  expect_identical(tm$prob, 0)
  expect_true(all(is.finite(tm$mean)))
  expect_true(all(is.finite(tm$cov)))
  # the product of interval probabilities of the low-level chain underflows
  grid <- with(model, adaptive_grid(20, lower, upper, mu, sd, loadings))
  expect_identical(with(model, getprobab(mu, sd, lower, upper, loadings, grid)), 0)
  # without moments the same log-probability, and nothing else
  alone <- with(model, truncated_moments(lower, upper, mu, sd, loadings, moments = FALSE))
  expect_equal(alone$log_prob, tm$log_prob, tolerance = 1e-14)
  expect_null(alone$mean)
  expect_null(alone$cov)
})

test_that("two factors: log_prob, mean and covariance match nested integration", {
  model <- list(lower = c(-1, -Inf, 0.5), upper = c(1.5, 0.3, Inf), mu = c(0.2, -0.1, 0.4),
                sd = c(1, 0.8, 1.2), loadings = matrix(c(0.6, 0.3, 0.5, 0.2, 0.7, -0.4), 3),
                latent_mean = c(0.3, -0.2), latent_cov = matrix(c(1, 0.3, 0.3, 0.8), 2))
  ref <- with(model, integrate_log_scale(lower, upper, mu, sd, loadings, latent_mean,
                                         latent_cov))
  for (adaptive in c(TRUE, FALSE)) {
    tm <- do.call(truncated_moments, c(model, order = 30, adaptive = adaptive))
    expect_matches_reference(tm, ref, 1:3, sprintf("adaptive = %s", adaptive))
  }
})

test_that("a zero latent covariance leaves independent truncated normals", {
  lower <- c(-1, 0.5)
  upper <- c(2, Inf)
  mu <- c(0.3, -0.2)
  sd <- c(1.2, 0.7)
  loadings <- matrix(c(0.5, 1, 0.3, -0.2), 2)
  tm <- truncated_moments(lower, upper, mu, sd, loadings, c(0.1, 0.4), matrix(0, 2, 2))
  centre <- mu + c(0.5 * 0.1 + 0.3 * 0.4, 0.1 - 0.2 * 0.4)
  prob <- pnorm((upper - centre) / sd) - pnorm((lower - centre) / sd)
  # the grid is the single point at the latent mean
  point <- adaptive_grid(15, lower, upper, mu, sd, loadings, c(0.1, 0.4), matrix(0, 2, 2))
  expect_identical(point, list(nodes = matrix(c(0.1, 0.4), 1), weights = matrix(1)))
  expect_equal(getprobab(mu, sd, lower, upper, loadings, point), prod(prob), tolerance = 1e-14)
  first <- vapply(1:2, function(i) univariatequadmom(1, centre[i], lower[i], upper[i], sd[i]),
                  numeric(1))
  second <- vapply(1:2, function(i) univariatequadmom(2, centre[i], lower[i], upper[i], sd[i]),
                   numeric(1))
  expect_identical(tm$points, 1L)
  expect_equal(tm$prob, prod(prob), tolerance = 1e-14)
  expect_equal(tm$mean, first, tolerance = 1e-14)
  expect_equal(tm$cov, diag(second - first^2), tolerance = 1e-12)
})
