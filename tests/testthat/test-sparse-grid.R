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

test_that("large grids share their points' terms out over threads and give the same bits", {
  # each grid is large enough (points times coordinates) for the points'
  # terms to run on both threads: the sparse grids' search and sums over
  # five factors, a tensor grid over two, the ladder over one factor with
  # many coordinates; the probability alone takes its own path
  cases <- list(
    `five factors, default` = list(model = mixed_factor_model(5), args = list(tol = 1e-6)),
    `two factors, order 64` = list(model = mixed_factor_model(2, n = 10),
                                   args = list(order = 64)),
    `one factor, n = 2000` = list(model = mixed_factor_model(1, n = 2000), args = list()),
    `five factors, probability` = list(model = mixed_factor_model(5),
                                       args = list(tol = 1e-6, moments = FALSE)))
  for (name in names(cases)) {
    call <- function(threads) {
      do.call(truncated_moments, c(cases[[name]]$model, cases[[name]]$args, threads = threads))
    }
    one <- call(1)
    two <- call(2)
    for (part in c("log_prob", "mean", "cov", "evaluations")) {
      expect_identical(two[[part]] + 0, one[[part]] + 0, label = paste(name, part))
    }
    expect_identical(two$error$prob, one$error$prob, label = name)
  }
})

test_that("seven factors on the default path: the probability within tol of pmvnorm() on the joint covariance", {
  skip_if_not_installed("mvtnorm")
  m <- mixed_factor_model(7, n = 8, ratio = c(0.7, 1.2))
  tol <- 1e-6
  fit <- do.call(truncated_moments, c(m, tol = tol, moments = FALSE))
  expect_identical(fit$method, "adaptive sparse Gauss-Hermite")
  sigma <- tcrossprod(m$loadings) + diag(m$sd^2)
  ref <- mvtnorm::pmvnorm(m$lower, m$upper, m$mu, sigma = sigma,
                          algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-11))
  expect_lt(abs(fit$prob - c(ref)), tol * c(ref) + attr(ref, "error"))
  expect_lte(abs(fit$prob - c(ref)), fit$error$prob + attr(ref, "error"))
  # the likelihood with its score, and the moments given the data
  lower <- rbind(m$lower, m$lower)
  upper <- rbind(m$upper, m$upper + 0.5)
  ll <- factor_loglik(lower, upper, m$mu, m$sd, m$loadings, score = TRUE, tol = tol)
  expect_equal(ll[[1]], fit$log_prob, tolerance = 10 * tol)
  expect_true(all(is.finite(unlist(attr(ll, "score")))))
  cm <- conditional_moments(lower, upper, m$mu, m$sd, m$loadings, tol = 1e-4)
  expect_equal(cm$log_prob, c(ll), tolerance = 1e-4)
})

test_that("the limits of `order` apply only when it is given; past twelve factors the default is refused", {
  m <- mixed_factor_model(13, n = 4)
  expect_error(do.call(truncated_moments, m),
               paste("Without `order`, the integral takes at most 12 factors and `loadings`",
                     "has 13 columns; give `order` for a tensor grid over more factors."),
               fixed = TRUE)
  expect_error(do.call(truncated_moments, c(m, level = 3)),
               "Without `order`, the integral takes at most 12 factors", fixed = TRUE)
  expect_error(factor_loglik(rbind(m$lower), rbind(m$upper), m$mu, m$sd, m$loadings),
               "Without `order`, the integral takes at most 12 factors", fixed = TRUE)
  expect_error(do.call(truncated_moments, c(m, order = 6)),
               "`order` must be at most 4 with 13 latent dimensions.", fixed = TRUE)
  expect_true(is.finite(do.call(truncated_moments, c(m, order = 2, moments = FALSE))$log_prob))
  # twelve factors by default, within the budget
  twelve <- mixed_factor_model(12, n = 4, ratio = c(1, 2))
  fit <- suppressWarnings(do.call(truncated_moments, c(twelve, tol = 1e-4)))
  expect_true(is.finite(fit$log_prob))
  expect_lte(fit$evaluations, 2e6)
})

test_that("the budget counts an evaluation of n > 10 coordinates as n / 10", {
  old <- options(quadmom.max_evaluations = 4000)
  on.exit(options(old))
  for (n in c(6, 40)) {
    m <- mixed_factor_model(5, n = n)
    expect_warning(fit <- do.call(truncated_moments, m), "quadmom.max_evaluations",
                   fixed = TRUE)
    expect_lte(fit$evaluations, 4000 * 10 / max(n, 10))
  }
})

# Models of one to eight factors and the four-factor models whose sparse
# grids once agreed with each other while 1e-7 off the probability (its
# means 3e-5 off; smooth, wide and in a tail) or 1.5e-6 off the covariance.
coverage_cases <- c(
  lapply(1:8, function(q) {
    list(model = mixed_factor_model(q, n = 6, ratio = c(0.7, 1.2)),
         tol = if (q <= 5) 1e-8 else 1e-6, means = q <= 3)
  }),
  list(list(model = list(
    lower = c(-Inf, -Inf, -9.249, -Inf), upper = c(11.11, .6184, Inf, -9.507),
    mu = c(.5241, -.7936, .2827, -1.245), sd = c(9.92, 8.202, 8.455, 19.47),
    loadings = matrix(c(1.485, .4323, .3279, .7469, 0, 1.421, -.7468, -1.331, 0, 0, 1.059,
                        -.4513, 0, 0, 0, 1.243), 4),
    latent_mean = c(-.3094, .2503, -.5787, .8965),
    latent_cov = matrix(c(1.335, -.2972, .4634, .3219, -.2972, 1.671, -.4072, -.03183,
                          .4634, -.4072, 2.347, .1954, .3219, -.03183, .1954, .5562), 4)),
    tol = 1e-8, means = TRUE)),
  # four factors whose successive grids agreed at tol 1e-6 while the
  # covariance was 1.5e-6 off, with an estimate of 9e-8
  list(list(model = list(
    lower = c(-Inf, -0.156, -1.21, -0.407, -0.746, -0.795),
    upper = c(0.509, 0.951, 0.172, Inf, Inf, Inf),
    mu = c(0.352, -0.418, -0.051, -0.0235, -0.325, -0.281),
    sd = c(0.584, 1.03, 0.899, 0.688, 0.983, 1.28),
    loadings = matrix(c(0.623, -0.864, 0.926, 0.827, 0.909, 0.541, 0.525, 0.65, 0.82, -0.621,
                        0.89, 0.376, -0.633, 0.375, -0.334, -0.326, 0.436, 0.879, 0.316,
                        0.764, 0.52, 0.316, 0.798, -0.897), 6)),
    tol = 1e-6, means = TRUE)),
  # the benchmark's four factors over eight coordinates, whose covariance
  # converges last; over eight coordinates pmvnorm() scatters by 1e-6 of
  # this probability, beyond its own error at times, so the tensor rule is
  # the reference of the probability too. Its grids' own estimate, which
  # compares the grids before, overstated the error 70 times when its twin
  # confirmed it: the twin's difference is the error, a few times the true
  # one.
  list(list(model = mixed_factor_model(4, n = 8), tol = 1e-8, means = TRUE, peer = FALSE,
            at_most = 20)))

test_that("the estimated error of the default covers the true error, one to eight factors", {
  skip_if_not_installed("mvtnorm")
  skip_if_not_installed("fastGHQuad")
  for (case in coverage_cases) {
    m <- case$model
    q <- ncol(m$loadings)
    label <- sprintf("%d factors, tol %g", q, case$tol)
    # a call that stops at the budget warns only with an estimate above tol
    warned <- FALSE
    fit <- withCallingHandlers(do.call(truncated_moments, c(m, tol = case$tol)),
                               warning = function(w) {
                                 warned <<- TRUE
                                 invokeRestart("muffleWarning")
                               })
    if (warned) expect_gt(relative_estimate(fit), case$tol, label = label)
    latent_mean <- if (is.null(m$latent_mean)) numeric(q) else m$latent_mean
    latent_cov <- if (is.null(m$latent_cov)) diag(q) else m$latent_cov
    sigma <- m$loadings %*% latent_cov %*% t(m$loadings) + diag(m$sd^2)
    if (!isFALSE(case$peer)) {
      # pmvnorm() is randomised, and its error an estimate: seeded, so that
      # the reference is the same on every run
      ref <- with_seed(1, mvtnorm::pmvnorm(m$lower, m$upper,
                                           drop(m$mu + m$loadings %*% latent_mean),
                                           sigma = sigma,
                                           algorithm = mvtnorm::GenzBretz(maxpts = 2e6,
                                                                          abseps = 1e-12)))
      expect_lte(abs(fit$prob - c(ref)), fit$error$prob + attr(ref, "error"), label = label)
      expect_lte(abs(fit$prob / c(ref) - 1), case$tol + attr(ref, "error") / c(ref),
                 label = label)
    }
    if (!case$means) next
    # the means and the covariance against a mode-centred tensor rule of
    # high order over the standardised factors f = latent_mean + root u
    root <- t(chol(latent_cov))
    standard <- list(lower = m$lower, upper = m$upper,
                     mu = drop(m$mu + m$loadings %*% latent_mean), sd = m$sd,
                     loadings = m$loadings %*% root)
    tensor <- mode_centred_tensor(standard, if (q <= 2) 60 else if (q == 3) 30 else 18)
    expect_true(all(abs(fit$mean - tensor$mean) <= fit$error$mean + 1e-12), label = label)
    expect_true(all(abs(fit$cov - tensor$cov) <= fit$error$cov + 1e-12), label = label)
    if (isFALSE(case$peer)) {
      expect_lte(abs(expm1(fit$log_prob - tensor$log_prob)), fit$error$prob / fit$prob,
                 label = label)
      expect_lte(abs(expm1(fit$log_prob - tensor$log_prob)), case$tol, label = label)
    }
    if (!is.null(case$at_most))
      expect_lte(relative_estimate(fit), case$at_most * relative_error(fit, tensor), label = label)
  }
})

test_that("a sparse grid whose weights cancel to no probability is no crash but an honest warning", {
  # five factors and nearly exact coordinates: a grid of the search sums to
  # no probability, and has no moments to measure the grids before it by
  m <- list(lower = c(-9.563, -0.4685, -19.9, -Inf, -Inf, -Inf, -2.166, 2.184, -1.563, -Inf),
            upper = c(-9.56, -0.4681, 22.74, -1.821, Inf, Inf, 5.865, 2.237, 5.379, -2.441),
            mu = c(-2.754, -1.924, -2.559, -4.845, 3.319, -1.299, 1.809, 0.1259, 1.758, -3.105),
            sd = c(0.4303, 0.002349, 0.01116, 0.1542, 7.379, 6.337, 0.0009488, 0.6834, 1.552,
                   0.002732),
            loadings = matrix(c(-0.5201, 1.647, 2.907, 2.126, 2.272, -0.4513, -0.266, 0.2075,
                                0.2348, 2.168, 1.041, 0.8176, -0.15, -0.7977, -0.1637, 2.903,
                                -1.944, 0.1324, -0.4411, -0.6354, 1.221, -0.4165, 2.506, -0.13,
                                0.4219, 2.376, 0.1201, 0.2779, -0.1896, -0.1394, -0.3101, 1.441,
                                0.3142, 0.5414, -0.4351, 0.6724, 0.762, -1.235, -0.2171, -0.1506,
                                -0.3794, 0.4521, -2.672, -0.4362, -0.5584, -0.9643, 0.7059,
                                -0.1605, 0.509, 1.452), 10),
            latent_mean = c(0.8282, -0.357, 0.1875, -0.2115, -0.4183),
            latent_cov = matrix(c(0.5237, -0.05516, -0.2441, -0.1983, 0.2551, -0.05516, 0.1305,
                                  0.02818, -0.03928, 0.1227, -0.2441, 0.02818, 8.209, 0.1046,
                                  -1.721, -0.1983, -0.03928, 0.1046, 0.8113, 0.3936, 0.2551,
                                  0.1227, -1.721, 0.3936, 2.149), 5))
  expect_warning(tm <- do.call(truncated_moments, m), "reached an estimated error of")
  expect_true(tm$prob > 0 && all(is.finite(tm$mean)))
})
