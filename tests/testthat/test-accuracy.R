# truncated_moments() to a tolerance: the true error, against integration over
# the factors split at the edges of the integrand (stored in
# fixtures/accuracy-references.csv), is below `tol`, or the function warns and
# its estimate covers the true error.

expect_within_tol_or_warned <- function(model, tol, label) {
  warned <- NULL
  tm <- withCallingHandlers(
    with(model, truncated_moments(lower, upper, mu, sd, loadings, tol = tol)),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  errors <- true_and_estimated(tm, stored_reference(model))
  if (is.null(warned)) {
    expect_true(all(errors$true <= tol), label = paste(label, "meets tol"))
  }
  # the estimate is honest in every case, warned or not
  a <- errors$absolute
  e <- errors$bound
  covers <- paste(label, "estimate covers the true error of")
  expect_true(a$prob <= e$prob + 1e-15, label = paste(covers, "prob"))
  expect_true(a$log_prob <= e$log_prob + 1e-14, label = paste(covers, "log_prob"))
  expect_true(all(a$mean <= e$mean + 1e-14), label = paste(covers, "mean"))
  expect_true(all(a$cov <= e$cov + 1e-14), label = paste(covers, "cov"))
  tm
}

test_that("the default tolerance is met, or the function warns with an honest estimate", {
  for (k in seq_len(nrow(accuracy_cases))) {
    case <- accuracy_cases[k, ]
    model <- do.call(box_model, as.list(case))
    expect_within_tol_or_warned(model, 1e-8, paste(names(case), case, collapse = " "))
  }
})

test_that("a looser tolerance costs fewer evaluations and is met", {
  for (ratio in c(1, 0.1, 0.01)) {
    model <- box_model(ratio, 2, 3, 1)
    tight <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
    loose <- expect_within_tol_or_warned(model, 1e-4, paste("ratio", ratio))
    expect_lte(loose$evaluations, tight$evaluations)
  }
  model <- box_model(0.01, 2, 3, 1)
  tight <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  loose <- with(model, truncated_moments(lower, upper, mu, sd, loadings, tol = 1e-4))
  expect_lt(loose$evaluations, tight$evaluations)
})

test_that("easy models keep the adaptive Gauss-Hermite grid", {
  model <- accuracy_model(1, -1, 1, 10, 1)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  expect_identical(tm$method, "adaptive Gauss-Hermite")
  expect_identical(tm$order, 20L)
  fixed <- with(model, truncated_moments(lower, upper, mu, sd, loadings, order = 20))
  expect_equal(tm$mean, fixed$mean, tolerance = 0)
})

test_that("an easy model that order 20 cannot resolve to tol climbs in order", {
  # many coordinates on half-lines: order 20 is off by about 1e-6
  model <- box_model(1, 2, 50, 1)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  expect_identical(tm$method, "adaptive Gauss-Hermite")
  expect_gt(tm$order, 20L)
  errors <- true_and_estimated(tm, stored_reference(model))
  expect_true(all(errors$true <= 1e-8))
  expect_true(all(errors$true <= errors$estimated))
  order_20 <- with(model, truncated_moments(lower, upper, mu, sd, loadings, order = 20))
  expect_gt(abs(order_20$prob - tm$prob), 1e-8 * tm$prob)
})

test_that("order 20 within tol stops the ladder, with an estimate that covers its error", {
  # two factors on half-lines: order 10 is off by about 1e-5, order 20 by
  # about 1e-9, in truncated standard deviations
  b <- box_bounds(2, 5)
  model <- accuracy_model(1, b$lower, b$upper, 5, 2)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  expect_identical(tm$order, 20L)
  # the grids of orders 20, 15, 10, 5 and 2, and no more
  expect_identical(tm$evaluations, 20^2 + 15^2 + 10^2 + 5^2 + 2^2)
  ref <- with(model, integrate_log_scale(lower, upper, mu, sd, loadings, which = 1))
  scale <- sqrt(ref$cov[1, 1])
  true <- c(prob = abs(expm1(tm$log_prob - ref$log_prob)),
            mean = abs(tm$mean[1] - ref$mean) / scale,
            cov = abs(tm$cov[1, 1] - ref$cov[1, 1]) / scale^2)
  expect_true(all(true <= 1e-8))
  expect_true(all(true <= c(tm$error$prob / tm$prob, tm$error$mean[1] / scale,
                            tm$error$cov[1, 1] / scale^2)))
})

test_that("a fixed order on a smooth model is checked against half its order only", {
  model <- box_model(1, 2, 50, 1)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings, order = 20))
  expect_identical(tm$evaluations, 30)
  grid <- with(model, adaptive_grid(20, lower, upper, mu, sd, loadings))
  expect_equal(tm$prob, with(model, getprobab(mu, sd, lower, upper, loadings, grid)),
               tolerance = 1e-13)
  # its estimate is honest and warns of nothing: the order was the caller's
  errors <- true_and_estimated(tm, stored_reference(model))
  expect_true(all(errors$true <= errors$estimated))
  expect_gt(errors$estimated[["prob"]], 1e-8)
  expect_no_warning(with(model, truncated_moments(lower, upper, mu, sd, loadings, order = 20)))
})

test_that("a strongly loaded model takes the Gauss-Kronrod rules", {
  model <- accuracy_model(0.01, 1.5, Inf, 3, 1)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings))
  expect_identical(tm$method, "adaptive Gauss-Kronrod")
  expect_true(is.na(tm$order))
  expect_match(format(tm)[1], "adaptive Gauss-Kronrod, [0-9]+ grid points")
  expect_match(tail(format(tm), 1), "^Estimated error: probability .*, mean .*, covariance ")
})

test_that("a fixed order keeps its result and gets an honest error", {
  model <- box_model(0.1, 1, 3, 1)
  ref <- stored_reference(model)
  no_digit <- "the result may have no correct digit"
  expect_warning(tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings,
                                                     order = 20)),
                 no_digit, fixed = TRUE)
  expect_warning(direct <- with(model, truncated_moments(lower, upper, mu, sd, loadings,
                                                         order = 20, tol = 1)),
                 no_digit, fixed = TRUE)
  expect_identical(tm$mean, direct$mean)
  errors <- true_and_estimated(tm, ref)
  expect_true(errors$true[["prob"]] > 1e-3)
  expect_true(all(errors$absolute$mean <= errors$bound$mean))
  expect_true(all(errors$absolute$cov <= errors$bound$cov))
})

test_that("the probability alone has an error too", {
  model <- box_model(0.03, 3, 3, 1)
  tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings, moments = FALSE))
  ref <- stored_reference(model)
  expect_lte(abs(tm$prob - exp(ref$log_prob)), tm$error$prob)
  expect_null(tm$error$mean)
})

test_that("the option quadmom.max_evaluations is checked", {
  model <- box_model(0.1, 1, 3, 1)
  for (bad in list("1e5", -1, NA_real_, c(1e5, 1e6))) {
    old <- options(quadmom.max_evaluations = bad)
    expect_error(with(model, truncated_moments(lower, upper, mu, sd, loadings)),
                 "The option `quadmom.max_evaluations` must be a single non-negative number.",
                 fixed = TRUE)
    options(old)
  }
})

test_that("`tol` is checked", {
  for (bad in list(0, -1, NA_real_, Inf, c(1e-8, 1e-6), "1e-8", NULL)) {
    expect_error(truncated_moments(-1, 1, 0, 1, matrix(1), tol = bad),
                 "`tol` must be a single positive number.", fixed = TRUE)
  }
})

test_that("the evaluation cap bounds the work, and a capped result warns with an honest estimate", {
  model <- box_model(0.1, 1, 3, 2)
  old <- options(quadmom.max_evaluations = 2e4)
  on.exit(options(old))
  expect_warning(
    tm <- with(model, truncated_moments(lower, upper, mu, sd, loadings)),
    paste0("above `tol` = 1e-08, with adaptive Gauss-(Kronrod|Hermite) and [0-9]+ evaluations of the ",
           "integrand; raise `tol`, or options\\(quadmom.max_evaluations =\\) above 20000 to ",
           "go further\\.$"))
  # the starting intervals of the outer rule are completed, little more
  expect_lt(tm$evaluations, 2 * 2e4)
  errors <- true_and_estimated(tm, stored_reference(model))
  expect_gt(errors$true[["prob"]], 1e-3)
  a <- errors$absolute
  e <- errors$bound
  expect_true(a$prob <= e$prob)
  expect_true(a$log_prob <= e$log_prob)
  expect_true(all(a$mean <= e$mean))
  expect_true(all(a$cov <= e$cov))
})

test_that("two-factor rows with moderately sharp edges get estimates that cover their errors", {
  # sd 0.3-0.5 against loadings up to 0.9: an error rate measured on the
  # lowest grids of the ladder put estimates far below the true errors
  set.seed(5)
  N <- 300
  n <- 6
  mu <- runif(n, -0.5, 0.5)
  sd <- runif(n, 0.3, 0.5)
  loadings <- cbind(runif(n, 0.4, 0.9), runif(n, -0.6, 0.6))
  y <- outer(rep(1, N), mu) + matrix(rnorm(2 * N), N) %*% t(loadings) +
    sweep(matrix(rnorm(N * n), N), 2, sd, `*`)
  cuts <- c(-Inf, -1, -0.3, 0.3, 1, Inf)
  k <- findInterval(y, cuts)
  lower <- matrix(cuts[k], N)
  upper <- matrix(cuts[k + 1], N)
  rows <- factor_loglik(lower, upper, mu, sd, loadings, threads = 1)
  reference <- factor_loglik(lower, upper, mu, sd, loadings, order = 150, threads = 1)
  true <- abs(c(rows) - c(reference))
  expect_lte(max(true), 1e-8)
  expect_true(all(true <= attr(rows, "error") + 1e-12))
})

test_that("rows whose edges take the nested rules reach every tol, with covering estimates", {
  # one exact coordinate and five censored from above at 0, the fifth's edge
  # three of its sds per unit of the second factor: sharp enough for the
  # nested rules, while the grids of orders 10 and 15 agree to a thousandth
  # and so give them their units
  loadings <- cbind(c(-0.81, -0.65, -0.61, -0.05, -0.13, -0.37), c(0, 0.34, 0.19, 0.33, 0.97, 0.76))
  sd <- c(0.48, 0.51, 0.46, 4.06, 0.3, 0.42)
  mu <- seq(0.01, 0.03, length.out = 6)
  observed <- seq(-0.3, 1.2, length.out = 8)
  lower <- cbind(observed, matrix(-Inf, 8, 5))
  upper <- cbind(observed, matrix(0, 8, 5))
  reference <- c(factor_loglik(lower, upper, mu, sd, loadings, order = 150, threads = 1))
  for (tol in c(1e-4, 1e-6, 1e-8)) {
    rows <- factor_loglik(lower, upper, mu, sd, loadings, tol = tol, threads = 1)
    true <- abs(c(rows) - reference)
    expect_lte(max(true), tol, label = paste("tol", tol))
    expect_true(all(true <= attr(rows, "error") + 1e-12), label = paste("tol", tol))
  }
})

test_that("two-factor rows whose grids agree by chance are checked by a twin on turned axes", {
  skip_if_not_installed("mvtnorm")
  rows <- list(
    # the errors of the grids of orders 10 and 15 stall at 6.0e-5 and 5.4e-5
    stalled = list(lower = c(-Inf, 0.0354, -Inf, -Inf), upper = c(0, 0.0354, 0, 0),
                   mu = c(-0.065, -0.417, -0.401, -0.013), sd = c(0.375, 0.975, 0.288, 0.354),
                   loadings = cbind(c(-0.606, -0.619, -0.948, -0.287),
                                    c(-0.936, 0.457, 0.579, -0.428))),
    # they swing from 2.8e-7 to -1.8e-7
    swinging = list(lower = c(1, -1, -Inf, -1), upper = c(Inf, 0, -1, 0),
                    mu = c(-0.301, -0.352, -0.018, -0.168), sd = c(0.710, 0.207, 0.359, 0.726),
                    loadings = cbind(c(0.565, -0.932, -0.613, -0.535),
                                     c(0.904, 0.313, -0.751, 0.693))))
  for (name in names(rows)) {
    m <- rows[[name]]
    reference <- pmvnorm_loglik(m$lower, m$upper, m$mu,
                                m$loadings %*% t(m$loadings) + diag(m$sd^2))
    for (tol in c(1e-4, 1e-6, 1e-8)) {
      ll <- factor_loglik(m$lower, m$upper, m$mu, m$sd, m$loadings, tol = tol)
      label <- paste(name, "at tol", tol)
      expect_lte(abs(c(ll) - reference), tol, label = label)
      expect_lte(abs(c(ll) - reference), attr(ll, "error") + 1e-10, label = label)
    }
  }
})
