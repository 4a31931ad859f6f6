# Sparse grids over three or more factors: the default's accuracy against a
# mode-centred tensor rule written in the test helper, fixed levels and
# their error estimates, the budget, and the likelihood's rows.

# the reference at two orders that agree, and the models it is taken on
sparse_cases <- list(list(q = 3, orders = c(16, 20)), list(q = 4, orders = c(12, 15)),
                     list(q = 5, orders = c(9, 11)))
sparse_reference <- function(case) {
  model <- mixed_factor_model(case$q, n = 6, ratio = c(0.7, 1.2))
  coarse <- mode_centred_tensor(model, case$orders[1])
  fine <- mode_centred_tensor(model, case$orders[2])
  list(model = model, ref = fine, agreement = relative_errors(coarse, fine))
}

test_that("over three to five factors the default is a sparse grid within tol of the reference", {
  skip_if_not_installed("fastGHQuad")
  for (case in sparse_cases) {
    r <- sparse_reference(case)
    expect_lt(max(r$agreement), 1e-8)
    fit <- do.call(truncated_moments, r$model)
    expect_identical(fit$method, "adaptive sparse Gauss-Hermite")
    expect_identical(fit$order, NA_integer_)
    expect_lte(fit$error$prob / fit$prob, 1e-8)
    expect_lt(max(relative_errors(fit, r$ref)), 1e-8, label = paste("q =", case$q))
    prob_only <- do.call(truncated_moments, c(r$model, moments = FALSE))
    expect_equal(prob_only$log_prob, r$ref$log_prob, tolerance = 1e-8)
  }
})

test_that("a fixed level's error against the levels below covers its true error", {
  skip_if_not_installed("fastGHQuad")
  for (case in sparse_cases[c(1, 3)]) {
    r <- sparse_reference(case)
    for (level in 4:8) {
      fit <- do.call(truncated_moments, c(r$model, level = level))
      label <- sprintf("q = %d, level %d", case$q, level)
      expect_lte(abs(fit$prob - exp(r$ref$log_prob)), fit$error$prob, label = label)
      expect_true(all(abs(fit$mean - r$ref$mean) <= fit$error$mean), label = label)
      expect_true(all(abs(fit$cov - r$ref$cov) <= fit$error$cov), label = label)
    }
  }
  # the classical grids' sizes (three factors: 1, 7, 19 points at levels 1 to 3)
  small <- mixed_factor_model(3, n = 6)
  expect_identical(do.call(truncated_moments, c(small, level = 3))$points, 19L)
})

test_that("`level` is checked", {
  m <- mixed_factor_model(3, n = 4)
  call <- function(...) do.call(truncated_moments, c(m, list(...)))
  expect_error(call(level = 1), "`level` must be a whole number from 2 to 15.", fixed = TRUE)
  expect_error(call(level = 2.5), "`level` must be a whole number from 2 to 15.", fixed = TRUE)
  expect_error(call(level = 4, order = 10), "Give `order` or `level`, not both.", fixed = TRUE)
  expect_error(call(level = 4, adaptive = FALSE),
               "`level` needs the adaptive grid (`adaptive = TRUE`).", fixed = TRUE)
})

test_that("the sparse grids keep to the evaluation budget and warn with what they reached", {
  m <- mixed_factor_model(5, n = 6)
  old <- options(quadmom.max_evaluations = 3000)
  on.exit(options(old))
  expect_warning(fit <- do.call(truncated_moments, m), "quadmom.max_evaluations", fixed = TRUE)
  expect_lte(fit$evaluations, 3000)
  expect_true(is.finite(fit$log_prob))
  expect_gt(fit$error$prob / fit$prob, 1e-8)
})

test_that("sharply loaded models over many factors warn with the error reached", {
  m <- mixed_factor_model(5, n = 6, ratio = c(0.1, 0.15))
  warning <- tryCatch(do.call(truncated_moments, m), warning = identity)
  expect_match(conditionMessage(warning), "adaptive sparse Gauss-Hermite", fixed = TRUE)
  expect_match(conditionMessage(warning), "options(quadmom.max_evaluations =)", fixed = TRUE)
})

test_that("factor_loglik() with four factors gives the same rows on 2 threads as on 1, and as truncated_moments()", {
  m <- mixed_factor_model(4, n = 6)
  shift <- outer(c(-0.3, 0, 0.2, 0.4), seq(-0.2, 0.3, length.out = 6))
  mu <- sweep(shift, 2, m$mu, "+")
  lower <- matrix(m$lower, 4, 6, byrow = TRUE)
  upper <- matrix(m$upper, 4, 6, byrow = TRUE)
  one <- factor_loglik(lower, upper, mu, m$sd, m$loadings, score = TRUE, threads = 1)
  two <- factor_loglik(lower, upper, mu, m$sd, m$loadings, score = TRUE, threads = 2)
  expect_identical(two, one)
  rows <- vapply(1:4, function(j) {
    truncated_moments(m$lower, m$upper, mu[j, ], m$sd, m$loadings, moments = FALSE)$log_prob
  }, numeric(1))
  expect_equal(c(one), rows, tolerance = 1e-12)
})
