# The methods of factor fits beyond the estimates: predictions for new data,
# residual and fitted covariances, simulation, update(), tidy() and glance(),
# and the checks of the data before any fit.

# N observations of a one-factor model of four coordinates, censored below 0,
# with two missing values.
censored_sample <- function(N, seed) {
  set.seed(seed)
  y <- outer(rnorm(N), c(0.9, 0.7, 0.8, 0.6)) + matrix(rnorm(4 * N, sd = 0.6), N) +
    rep(c(0.5, 0.2, 0.3, 0.6), each = N)
  dimnames(y) <- list(NULL, c("a", "b", "c", "d"))
  lower <- replace(ifelse(y > 0, y, -Inf), cbind(c(2, 5), c(1, 3)), NA)
  upper <- replace(pmax(y, 0), cbind(c(2, 5), c(1, 3)), NA)
  list(y = y, lower = lower, upper = upper)
}

test_that("predict() answers for new data as for the same rows of the fit", {
  d <- censored_sample(120, 1)
  fit <- factor_fit(d$lower, d$upper, se = "opg")
  for (type in c("factors", "mean")) {
    expected <- predict(fit, type = type)
    some <- predict(fit, newdata = list(lower = d$lower[3:7, ], upper = d$upper[3:7, ]),
                    type = type)
    expect_equal(some, expected[3:7, , drop = FALSE], ignore_attr = TRUE, label = type)
    expect_equal(attr(some, "sd"), attr(expected, "sd")[3:7, , drop = FALSE],
                 ignore_attr = TRUE)
  }
  # exact new values, columns taken by name
  exact <- d$y[1:4, 4:1]
  expect_equal(predict(fit, newdata = exact, type = "mean"), d$y[1:4, ], ignore_attr = TRUE)
  expect_identical(nrow(predict(fit, newdata = as.data.frame(exact))), 4L)
  expect_error(predict(fit, newdata = d$y[, 1:3]),
               "`newdata` must have the 4 coordinates of the fit (a, b, c, d), one column each.",
               fixed = TRUE)
})

test_that("predict() takes the covariates of regression means from new data", {
  set.seed(8)
  x <- rnorm(200)
  y <- outer(rnorm(200), c(0.9, 0.7, 0.8)) + matrix(rnorm(600, sd = 0.5), 200) +
    outer(x, c(0.5, 0, -0.5))
  colnames(y) <- c("a", "b", "c")
  fit <- factor_fit(y, mean = ~ x, data = data.frame(x = x), se = "opg")
  expect_equal(predict(fit, newdata = data.frame(y, x = x)[1:6, ]), predict(fit)[1:6, , drop = FALSE],
               ignore_attr = TRUE)
  expect_error(predict(fit, newdata = y[1:6, ]),
               "`newdata` must give the covariates of `mean` (x) for each of its 6 rows.",
               fixed = TRUE)
})

test_that("residuals() and fitted() compare the observed and fitted covariances", {
  set.seed(3)
  y <- outer(rnorm(250), c(0.9, 0.7, 0.8, 0.6, 0.5)) + matrix(rnorm(1250, sd = 0.6), 250)
  fit <- factor_fit(y, se = "opg")
  p <- fit$parameters
  sigma <- fitted(fit, type = "covariance")
  expect_equal(sigma, tcrossprod(p$loadings) + diag(p$sd^2), ignore_attr = TRUE)
  observed <- cov(y) * 249 / 250
  expect_equal(residuals(fit), observed - sigma, ignore_attr = TRUE)
  correlation <- residuals(fit, type = "correlation")
  expect_equal(correlation, cov2cor(observed) - sigma / tcrossprod(sqrt(diag(observed))),
               ignore_attr = TRUE)
  expect_equal(sqrt(mean(correlation[lower.tri(correlation, diag = TRUE)]^2)),
               fit_measures(fit)[["srmr"]])

  d <- censored_sample(60, 2)
  expect_error(residuals(factor_fit(d$lower, d$upper, se = "opg")),
               "residuals(): The saturated model of censored data is not fitted",
               fixed = TRUE)
})

test_that("simulate() draws from the fit, censored and missing as the data were", {
  d <- censored_sample(400, 4)
  fit <- factor_fit(d$lower, d$upper, se = "opg")
  samples <- simulate(fit, nsim = 2, seed = 7)
  expect_length(samples, 2)
  expect_identical(simulate(fit, nsim = 2, seed = 7), samples)
  expect_identical(attr(samples, "seed")[1], 7)
  s <- samples[[1]]
  expect_identical(dimnames(s$lower), dimnames(d$lower))
  expect_identical(is.na(s$lower), is.na(d$lower))
  exact <- !is.na(s$lower) & s$lower == s$upper
  expect_true(all(s$lower[exact] > 0))
  expect_true(all(s$lower[!exact & !is.na(s$lower)] == -Inf))
  expect_true(all(s$upper[!exact & !is.na(s$upper)] == 0))
  # the share censored in each coordinate is the model's probability below 0
  p <- fit$parameters
  censored <- colMeans(!exact, na.rm = TRUE)
  expected <- pnorm(0, p$mean[1, ], sqrt(p$loadings[, 1]^2 + p$sd^2))
  expect_lt(max(abs(censored - expected)), 4 * sqrt(0.25 / 400))
  refit <- factor_fit(s$lower, s$upper, se = "opg")
  expect_s3_class(refit, "quadmom_fit")
  expect_error(simulate(fit, nsim = 0), "`nsim` must be a whole number of at least 1.",
               fixed = TRUE)
})

test_that("update(), tidy() and glance() work from the fit", {
  d <- censored_sample(100, 5)
  fit <- factor_fit(d$lower, d$upper, se = "opg")
  again <- update(fit, se = "hessian")
  expect_identical(coef(again), coef(fit))
  expect_identical(again$se, "hessian")
  tidied <- tidy(fit, conf.int = TRUE)
  expect_identical(names(tidied), c("term", "estimate", "std.error", "statistic", "p.value",
                                    "conf.low", "conf.high"))
  expect_equal(tidied$estimate, unname(coef(fit)))
  expect_equal(tidied$conf.high, unname(confint(fit)[, 2]))
  glanced <- glance(fit)
  expect_identical(nrow(glanced), 1L)
  expect_equal(glanced$logLik, fit$loglik)
  expect_equal(glanced$BIC, BIC(fit))
  expect_identical(glanced$chisq, NA_real_)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
})

test_that("data that no factor model fits are refused before any optimisation", {
  set.seed(1)
  y <- matrix(rnorm(150), 50)
  named <- cbind(a = 1, y)
  cases <- list(
    list(list(rnorm(100)),
         "`lower` must be a matrix or a data frame, one row per observation and one column per coordinate, not a vector."),
    list(list(y, rnorm(150)),
         "`upper` must be a matrix or a data frame, one row per observation and one column per coordinate, not a vector."),
    list(list(cbind(y, NA)), "Column 4 of the data has no observed value: leave it out."),
    # the fit that once grew without bound
    list(list(cbind(rep(1, 50), y)),
         "Column 1 of the data is constant (every observed value is 1): its standard deviation cannot be estimated; leave it out."),
    list(list(ifelse(named > 1, named, -Inf), pmax(named, 1)),
         "Column `a` of the data is constant (every observed value is in [-Inf, 1]): its standard deviation cannot be estimated; leave it out."),
    list(list(cbind(y, y[, 1] - 2 * y[, 3])),
         "Column 4 of the data is a linear combination of the others in the rows observed exactly: its standard deviation would go to 0; leave it out."),
    list(list(y[1:3, ]),
         "factor_fit() needs more observations than coordinates, not 3 for 3: with fewer, the likelihood grows without bound as a standard deviation goes to 0."),
    list(list(cbind(y, y[, 1] + rnorm(50)), factors = 3),
         "3 factors are too many for 4 coordinates: at most 1, so that the model has no more parameters than the covariances of the data."),
    list(list(y[, 1:2]),
         "A factor model needs at least 3 coordinates (columns of the data), not 2: with fewer, one factor has more parameters than their covariances.")
  )
  for (case in cases) {
    expect_error(do.call(factor_fit, case[[1]]), case[[2]], fixed = TRUE)
  }
})
