# Rectangles deep in the tails and models at the edges of floating point:
# right in every coordinate order, or refused, never silently wrong.

# mean and variance of Z > x from Laplace's continued fraction, where the
# usual 1 + x r - r^2 loses x^4 units of rounding
upper_tail_moments <- function(x) {
  e <- 0
  for (k in 80:2) e <- k / (x + e)
  s <- x + e
  c(excess = 1 / s, var = (e * s - 1) / s^2)
}

# log P(Y > lower) and E[Y | Y > lower] for Y_i = loadings_i f + e_i, sd 1,
# by integration over f of the integrand divided by its value at its mode
one_factor_tail <- function(lower, loadings) {
  log_integrand <- function(f) {
    dnorm(f, log = TRUE) + Reduce(`+`, lapply(seq_along(lower), function(i) {
      pnorm(lower[i] - loadings[i] * f, lower.tail = FALSE, log.p = TRUE)
    }))
  }
  # the integrand is log-concave, and its spread at most that of the factor
  mode <- optimize(log_integrand, c(-60, 60), maximum = TRUE, tol = 1e-10)
  top <- mode$objective
  average <- function(g) {
    integrate(function(f) exp(log_integrand(f) - top) * g(f), mode$maximum - 12,
              mode$maximum + 12, rel.tol = 1e-11, abs.tol = 0, subdivisions = 2000L)$value
  }
  total <- average(function(f) 1)
  mean <- vapply(seq_along(lower), function(i) {
    lower[i] + average(function(f) {
      vapply(lower[i] - loadings[i] * f, function(x) upper_tail_moments(x)[["excess"]],
             numeric(1))
    }) / total
  }, numeric(1))
  list(log_prob = top + log(total), mean = mean)
}

tail_rectangles <- list(
  list(lower = c(26.1, 30.2), loadings = c(1e-3, 1e-3)),
  list(lower = c(26.1, 28), loadings = c(1e-3, 1e-3)),
  list(lower = c(25.1, 34), loadings = c(0.08, 0.07)),
  list(lower = c(30.1, 31, 32.8), loadings = c(0.5, 1.3, 0.1))
)

test_that("products of tail probabilities do not depend on the order of the coordinates", {
  for (case in tail_rectangles) {
    n <- length(case$lower)
    reference <- one_factor_tail(case$lower, case$loadings)
    label <- paste0("lower = c(", toString(case$lower), ")")
    for (order in list(seq_len(n), rev(seq_len(n)))) {
      lower <- case$lower[order]
      loadings <- matrix(case$loadings[order])
      alone <- truncated_moments(lower, Inf, 0, 1, loadings, moments = FALSE)
      expect_equal(alone$log_prob, reference$log_prob, tolerance = 1e-10, label = label)
      expect_lte(abs(alone$log_prob - reference$log_prob), 10 * alone$error$log_prob + 1e-12)
      tm <- truncated_moments(lower, Inf, 0, 1, loadings)
      expect_equal(tm$mean, reference$mean[order], tolerance = 1e-10, label = label)
      ll <- factor_loglik(matrix(lower, 1), matrix(Inf, 1, n), matrix(0, 1, n), rep(1, n),
                          loadings)
      expect_equal(c(ll), reference$log_prob, tolerance = 1e-10, label = label)
    }
  }
})

test_that("a small variance cut far into a tail keeps its digits", {
  # coordinate 1 in (35, Inf) with a small loading, coordinate 2 in (-1, 1)
  weight <- function(f) {
    exp(dnorm(f, log = TRUE) + pnorm(35 - 0.01 * f, lower.tail = FALSE, log.p = TRUE) +
          log(pnorm(1 - 0.5 * f) - pnorm(-1 - 0.5 * f)) + 800)
  }
  average <- function(g) {
    integrate(function(f) weight(f) * vapply(f, g, numeric(1)), -12, 12, rel.tol = 1e-12,
              abs.tol = 0, subdivisions = 2000L)$value
  }
  total <- average(function(f) 1)
  excess <- average(function(f) upper_tail_moments(35 - 0.01 * f)[["excess"]]) / total
  variance <- (average(function(f) upper_tail_moments(35 - 0.01 * f)[["var"]]) +
                 average(function(f) (upper_tail_moments(35 - 0.01 * f)[["excess"]] -
                                        excess)^2)) / total
  for (order in list(1:2, 2:1)) {
    tm <- truncated_moments(c(35, -1)[order], c(Inf, 1)[order], c(0, 0), 1,
                            matrix(c(0.01, 0.5)[order]))
    at <- match(1, order)
    expect_equal(tm$cov[at, at], variance, tolerance = 1e-9)
    expect_lte(abs(tm$cov[at, at] - variance), tm$error$cov[at, at] + 1e-12 * variance)
  }
})

test_that("a coordinate far sharper than its factor costs no memory in its sd", {
  # its edge is 1e-10 wide: the rules start at the edge's own scale and stay
  # within the budget
  tm <- truncated_moments(1.6457, 1.8182, 0.6043, 1e-10, matrix(1.3186), moments = FALSE)
  reference <- log(pnorm((1.8182 - 0.6043) / 1.3186) - pnorm((1.6457 - 0.6043) / 1.3186))
  expect_equal(tm$log_prob, reference, tolerance = 1e-9)
  expect_lte(tm$evaluations, 2e6)
})

test_that("the evaluation budget bounds the work of every rule", {
  sharp <- list(
    list(lower = c(0.5, -1, 1.2), upper = c(Inf, 0.3, Inf), sd = c(0.05, 0.02, 0.1),
         loadings = matrix(c(1, -0.6, 0.8, 0.4, 1, -0.7), 3)),
    list(lower = c(1, 0), upper = c(1.01, Inf), sd = c(0.1, 0.01),
         loadings = matrix(c(1, 0.5))),
    list(lower = c(1.5, 1.5, 1.5), upper = Inf, sd = 0.03, loadings = matrix(1, 3))
  )
  old <- options(quadmom.max_evaluations = 2e4)
  on.exit(options(old))
  for (case in sharp) {
    n <- length(case$lower)
    tm <- suppressWarnings(with(case, truncated_moments(lower, upper, numeric(n), sd,
                                                        loadings)))
    expect_lte(tm$evaluations, 2e4)
    ll <- suppressWarnings(with(case, factor_loglik(matrix(lower, 1),
                                                    matrix(rep_len(upper, n), 1),
                                                    matrix(0, 1, n), rep_len(sd, n),
                                                    loadings)))
    expect_lte(abs(c(ll) - tm$log_prob), attr(ll, "error") + tm$error$log_prob)
  }
})

test_that("no probability passes 1", {
  set.seed(7)
  probs <- vapply(1:50, function(i) {
    truncated_moments(-Inf, Inf, rnorm(3), runif(3), matrix(rnorm(3)), moments = FALSE)$prob
  }, numeric(1))
  expect_true(all(probs <= 1))
})

test_that("a plain grid that cannot see a sharp rectangle says so", {
  # every node of the plain grid lies far from the rectangle's edges at
  # sd 1e-4, and its probability underflows
  expect_warning(plain <- truncated_moments(c(0, 0), c(0.03, Inf), c(0, 0), 1e-4,
                                            matrix(c(1, 1)), adaptive = FALSE),
                 "the result may have no correct digit", fixed = TRUE)
  expect_identical(plain$error$prob, Inf)
  # both coordinates follow the factor closely: P(0 < f + e1 < 0.03, f + e2 > 0)
  s <- 1e-4
  reference <- integrate(function(f) {
    dnorm(f) * (pnorm((0.03 - f) / s) - pnorm(-f / s)) * pnorm(f / s)
  }, -0.01, 0.04, subdivisions = 2000L, rel.tol = 1e-12)$value
  expect_equal(truncated_moments(c(0, 0), c(0.03, Inf), c(0, 0), s, matrix(c(1, 1)))$prob,
               reference, tolerance = 1e-8)
  # a step of the factor: the plain grid's estimate covers its error
  for (sd in c(1e-9, 1e-200)) {
    step <- truncated_moments(0, Inf, 0, sd, matrix(1), adaptive = FALSE)
    expect_lte(abs(step$prob - 0.5), step$error$prob)
  }
  expect_equal(truncated_moments(0, Inf, 0, 1e-9, matrix(1))$mean, sqrt(2 / pi),
               tolerance = 1e-8)
})
