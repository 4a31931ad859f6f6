one_factor <- list(
  lower = c(-1, -Inf, 0, -0.5), upper = c(1.5, 0.5, Inf, Inf),
  mu = c(0.2, -0.1, 0.5, 0), sd = c(0.6, 1, 0.7, 1.3), loading = c(0.8, 0.5, 1.2, 0.3)
)

two_factor <- list(
  lower = c(-1, -Inf, 0.2, -2), upper = c(1, 0.8, Inf, Inf),
  mu = c(0.1, 0, -0.3, 0.4), sd = c(0.7, 0.9, 0.5, 1.1),
  loadings = matrix(c(0.8, 0.4, 0.6, -0.2, 0.1, 0.7, 0.5, 0.9), 4),
  latent_mean = c(0.3, -0.2), latent_cov = matrix(c(1, 0.4, 0.4, 0.8), 2)
)

quadrature <- function(model, order, prune = 0) {
  grid <- with(model, mgauss_hermite(order, latent_mean, latent_cov, prune))
  prob <- with(model, getprobab(mu, sd, lower, upper, loadings, grid))
  c(list(grid = grid, prob = prob),
    with(model, getMeanVar(lower, upper, mu, sd, prob, loadings, matrix(0), grid$weights,
                           grid$nodes)))
}

test_that("one factor: probability, mean and covariance agree with integration over it", {
  model <- c(one_factor, list(loadings = matrix(one_factor$loading), latent_mean = 0,
                              latent_cov = matrix(1)))
  ours <- quadrature(model, 60)
  ref <- with(one_factor, integrate_one_factor(lower, upper, mu, sd, loading))
  expect_equal(ours$prob, ref$prob, tolerance = 1e-9)
  expect_equal(c(ours$tmean), ref$mean, tolerance = 1e-9)
  expect_equal(ours$tvar, ref$cov, tolerance = 1e-9)
})

test_that("two factors: the probability agrees with pmvnorm of the implied normal", {
  skip_if_not_installed("mvtnorm")
  ours <- quadrature(two_factor, 40)
  # Miwa's algorithm is deterministic; it stands in +-1000 for infinite bounds
  ref <- suppressWarnings(with(two_factor, mvtnorm::pmvnorm(
    lower, upper, mean = c(mu + loadings %*% latent_mean),
    sigma = loadings %*% latent_cov %*% t(loadings) + diag(sd^2),
    algorithm = mvtnorm::Miwa(steps = 4096))))
  expect_lt(abs(ours$prob - ref[1]), 5e-8)
})

test_that("all-zero powers give exactly the probability over prob", {
  ours <- quadrature(two_factor, 8)
  expect_zero_powers <- function(prob) {
    with(two_factor, getExpect(c(0, 0, 0, 0), lower, upper, mu, sd, prob, loadings, matrix(0),
                               ours$grid$weights, ours$grid$nodes))
  }
  expect_identical(expect_zero_powers(ours$prob), 1)
  expect_identical(expect_zero_powers(0.3), ours$prob / 0.3)
})

test_that("the one-pass mean and covariance are exactly the moment-by-moment assembly", {
  for (prune in c(0, 0.3)) {
    ours <- quadrature(two_factor, 7, prune)
    assembled <- with(two_factor, assemble_mean_var(lower, upper, mu, sd, ours$prob, loadings,
                                                    ours$grid$weights, ours$grid$nodes))
    expect_identical(ours[c("tmean", "tvar")], assembled)
    expect_true(isSymmetric(ours$tvar, tol = 0))
  }
  # a coordinate whose interval has zero probability, and one with both bounds infinite
  model <- modifyList(two_factor, list(lower = c(-1, 0.5, -Inf, -2), upper = c(1, 0.5, Inf, 3)))
  ours <- quadrature(model, 5)
  assembled <- with(model, assemble_mean_var(lower, upper, mu, sd, 0.7, loadings,
                                             ours$grid$weights, ours$grid$nodes))
  expect_identical(with(model, getMeanVar(lower, upper, mu, sd, 0.7, loadings, matrix(0),
                                          ours$grid$weights, ours$grid$nodes)), assembled)
})

test_that("small cases have their closed-form values", {
  grid <- point_grid()
  expect_identical(getprobab(0, 1, -Inf, 0, matrix(0), grid), 0.5)
  expect_identical(getExpect(0, -Inf, 0, 0, 1, 0.5, matrix(0), matrix(0), 1, matrix(0)), 1)
  expect_identical(getExpect(2, -Inf, 0, 0, 1, 0.5, matrix(0), matrix(0), 1, matrix(0)), 1)
  first <- getExpect(1, -Inf, 0, 0, 1, 0.5, matrix(0), matrix(0), 1, matrix(0))
  expect_equal(first, -sqrt(2 / pi), tolerance = 1e-15)
  mv <- getMeanVar(-Inf, 0, 0, 1, 0.5, matrix(0), matrix(0), 1, matrix(0))
  expect_identical(mv, list(tmean = matrix(first), tvar = matrix(1 - first^2)))
  expect_equal(mv$tvar[1, 1], 1 - 2 / pi, tolerance = 1e-15)
})

test_that("degenerate sizes", {
  no_points <- list(nodes = matrix(numeric(0), 0, 1), weights = numeric(0))
  # no grid points: nothing is read, not even mismatched sizes
  expect_identical(getprobab(c(0, 0), 1, numeric(0), numeric(0), matrix(0, 0, 5), no_points), 0)
  expect_identical(getExpect(numeric(0), 1, 1, c(0, 0), 1, 2, matrix(0), matrix(0), numeric(0),
                             matrix(0)), 0)
  expect_identical(getExpect(1, 1, 1, 0, 1, -2, matrix(0), matrix(0), numeric(0), matrix(0)), -0)
  expect_true(is.nan(getExpect(1, 1, 1, 0, 1, 0, matrix(0), matrix(0), numeric(0), matrix(0))))
  expect_identical(getMeanVar(0, 1, 0, 1, 2, matrix(0), matrix(0), numeric(0), matrix(0)),
                   list(tmean = matrix(0), tvar = matrix(0)))
  # no coordinates: the plain sum of the weights
  grid <- list(nodes = matrix(0, 3, 2), weights = c(0.25, 0.5, 0.125))
  expect_identical(getprobab(numeric(0), numeric(0), numeric(0), numeric(0), matrix(0, 0, 0), grid),
                   0.875)
  expect_identical(getExpect(numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), 0.5,
                             matrix(0), matrix(0), grid$weights, grid$nodes), 1.75)
  expect_identical(getMeanVar(numeric(0), numeric(0), numeric(0), numeric(0), 1, matrix(0),
                              matrix(0), grid$weights, grid$nodes),
                   list(tmean = matrix(numeric(0), 0, 1), tvar = matrix(numeric(0), 0, 0)))
})

test_that("a zero prob raises nothing; equal bounds give zero", {
  mv <- getMeanVar(c(-1, -Inf), c(1, 0), c(0, 0), c(1, 1), 0, matrix(1, 2, 1), matrix(0),
                   c(0.5, 0.5), matrix(c(-1, 1)))
  expect_false(any(is.finite(mv$tmean)))
  expect_false(any(is.finite(mv$tvar)))
  grid <- mgauss_hermite(5, 0, matrix(1), 0)
  expect_identical(getprobab(c(0, 0), c(1, 1), c(-1, 2), c(1, 2), matrix(1, 2, 1), grid), 0)
  expect_identical(getExpect(c(1, 3), c(-1, 2), c(1, 2), c(0, 0), c(1, 1), 0.5, matrix(1, 2, 1),
                             matrix(0), grid$weights, grid$nodes), 0)
})

test_that("the region's size errors come lazily, at the first point and coordinate that needs them", {
  w2 <- c(0.5, 0.5)
  nodes1 <- matrix(0, 1, 1)
  row_error <- messages$row_out_of_bounds
  element_error <- messages$element_out_of_bounds
  cases <- list(
    # mu, sd, lower, upper, loadings, weights, nodes, expected
    list(0, 1, -1, 1, matrix(0), w2, nodes1, row_error),           # nodes short of weights
    list(c(0, 0), 1, c(-1, -1), c(1, 1), matrix(0), 1, nodes1, element_error), # sd read before loadings? no: row first
    list(c(0, 0), c(1, 1), c(-1, -1), c(1, 1), matrix(0, 1, 1), 1, nodes1, row_error),
    list(0, 1, -1, 1, matrix(0, 1, 3), 1, matrix(0, 1, 2),
         "matrix multiplication: incompatible matrix dimensions: 1x3 and 2x1"),
    list(c(0, 0), c(1, 1), -1, c(1, 1), matrix(0, 2, 1), 1, nodes1, element_error),
    list(c(0, 0), c(1, 1), c(-1, -1), 1, matrix(0, 2, 1), 1, nodes1, element_error),
    # a short sd at the first point comes before the missing node row of the second
    list(c(0, 0), 1, c(-1, -1), c(1, 1), matrix(0, 2, 1), w2, nodes1, element_error)
  )
  cases[[2]][[5]] <- matrix(0, 2, 1)
  for (case in cases) {
    grid <- list(weights = case[[6]], nodes = case[[7]])
    expect_identical(error_message(getprobab(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]], grid)),
                     case[[8]])
    expect_identical(error_message(getExpect(rep(1, length(case[[1]])), case[[3]], case[[4]], case[[1]],
                                             case[[2]], 1, case[[5]], matrix(0), case[[6]], case[[7]])),
                     case[[8]])
    expect_identical(error_message(getMeanVar(case[[3]], case[[4]], case[[1]], case[[2]], 1, case[[5]],
                                              matrix(0), case[[6]], case[[7]])),
                     case[[8]])
  }
})

test_that("grid lookup errors", {
  cases <- list(
    list(list(1, matrix(0)), messages$without_names),
    list(list(nodes = matrix(0)), missing_element("weights")),
    list(list(weights = 1), missing_element("nodes")),
    list(list(nodes = 1, weights = 1), messages$not_a_matrix),
    list(list(weights = "1", nodes = matrix(0)),
         not_compatible("character", "double"))
  )
  for (case in cases) {
    expect_identical(error_message(getprobab(0, 1, -1, 1, matrix(0), case[[1]])), case[[2]])
  }
  # the first of two elements named "weights" is used
  grid <- list(weights = 0.25, nodes = matrix(0), weights = 1)
  expect_identical(getprobab(0, 1, -Inf, 0, matrix(0), grid), 0.125)
})

test_that("powers are read only where the interval probability is not zero", {
  grid <- mgauss_hermite(4, 0, matrix(1), 0)
  short <- function(lower2, upper2) {
    getExpect(1, c(-1, lower2), c(1, upper2), c(0, 0), c(1, 1), 1, matrix(1, 2, 1), matrix(0),
              grid$weights, grid$nodes)
  }
  expect_identical(short(0.5, 0.5), 0)
  expect_error(short(0.5, 0.6), messages$element_out_of_bounds, fixed = TRUE)
})

test_that("powers outside 0 to 2^32 - 1 are refused; fractions are truncated", {
  expect <- function(powers) {
    getExpect(powers, -1, 2, 0.5, 1.5, 1, matrix(0), matrix(0), 1, matrix(0))
  }
  for (bad in list(-1, -0.5 - 1, NaN, NA, Inf, -Inf, 2^32, c(1, -3))) {
    expect_error(expect(bad), messages$powers, fixed = TRUE)
  }
  expect_identical(expect(1.9), expect(1))
  expect_identical(expect(0.99), expect(0))
  expect_identical(expect(2L), expect(2))
  expect_error(expect("1"), not_compatible("character", "double"),
               fixed = TRUE)
})

test_that("spare is never read", {
  grid <- mgauss_hermite(4, 0, matrix(1), 0)
  run <- function(spare) {
    getMeanVar(c(-1, 0), c(1, Inf), c(0, 0), c(1, 1), 0.4, matrix(1, 2, 1), spare, grid$weights,
               grid$nodes)
  }
  expect_identical(run(matrix(0)), run(matrix(NaN, 7, 3)))
})

test_that("intervals wholly above the node mean keep their digits", {
  grid <- point_grid()
  prob <- function(lower, upper) getprobab(0, 1, lower, upper, matrix(0), grid)
  tail_prob <- function(a, b) pnorm(a, lower.tail = FALSE) - pnorm(b, lower.tail = FALSE)
  expect_equal(prob(7, Inf), pnorm(7, lower.tail = FALSE), tolerance = 1e-14)
  expect_equal(prob(8, Inf), pnorm(8, lower.tail = FALSE), tolerance = 1e-14)
  expect_equal(prob(10, 11), tail_prob(10, 11), tolerance = 1e-13)
  expect_identical(prob(40, 50), 0)
  mean8 <- getExpect(1, 8, Inf, 0, 1, prob(8, Inf), matrix(0), matrix(0), 1, matrix(0))
  expect_equal(mean8, dnorm(8) / pnorm(8, lower.tail = FALSE), tolerance = 1e-13)
  expect_gt(mean8, 8)
  expect_equal(getExpect(1, 10, 11, 0, 1, prob(10, 11), matrix(0), matrix(0), 1, matrix(0)),
               (dnorm(10) - dnorm(11)) / tail_prob(10, 11), tolerance = 1e-12)
  # the node mean, not the location, decides: here mu + shift = 0
  expect_equal(getprobab(-3, 1, 8, Inf, matrix(1), list(nodes = matrix(3), weights = 1)),
               pnorm(8, lower.tail = FALSE), tolerance = 1e-14)
  # below the mean and across it the difference of distribution values stays
  expect_identical(prob(-Inf, 0), 0.5)
  expect_identical(prob(-Inf, Inf), 1)
  expect_equal(prob(-1, 2), pnorm(2) - pnorm(-1), tolerance = 1e-15)
  expect_equal(prob(-11, -10), tail_prob(10, 11), tolerance = 1e-13)
  expect_true(is.nan(getprobab(0, 0, 0, 1, matrix(0), grid)))
  expect_identical(getprobab(0, 0, -1, 1, matrix(0), grid), 1)
})

test_that("a zero-probability failure is reported as a moment-by-moment pass would report it", {
  # an interval two units in the last place wide: its probability is not zero
  # at the grid point, but the closed-form moment rounds it to zero
  lower <- -0x1.30dae522p-1
  upper <- -0x1.30dae521fffffp-1
  sd <- 0x1.4e68b561p+1
  expect_gt(getprobab(0, sd, lower, upper, matrix(0), point_grid()), 0)
  expect_error(univariatequadmom(1, 0, lower, upper, sd), messages$zero_probability,
               fixed = TRUE)
  run <- function(lower2, upper2, sd2, weights) {
    nodes <- matrix(0, 1, 1)
    args <- list(c(-1, lower2), c(1, upper2), c(0, 0), c(1, sd2), 1, matrix(0, 2, 1))
    list(ours = error_message(do.call(getMeanVar, c(args, list(matrix(0), weights, nodes)))),
         assembled = error_message(do.call(assemble_mean_var, c(args, list(weights, nodes)))))
  }
  # in the second coordinate, with a missing node row further on: the size error wins
  r <- run(lower, upper, sd, c(0.5, 0.5))
  expect_identical(r$ours, messages$row_out_of_bounds)
  expect_identical(r$ours, r$assembled)
  # without it, the zero-probability error
  r <- run(lower, upper, sd, 1)
  expect_identical(r$ours, messages$zero_probability)
  expect_identical(r$ours, r$assembled)
})

test_that("too many coordinates for the covariance are refused before any moment", {
  expect_error(getMeanVar(0, 1, numeric(65536), 1, 1, matrix(0), matrix(0), 1, matrix(0)),
               messages$size_too_large,
               fixed = TRUE)
})
