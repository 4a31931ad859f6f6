# factor_fit() against independent maximisations, its methods, and the names,
# classes and missing values of factor_loglik() and conditional_moments().

# N observations of a one-factor model, censored below `limit`.
one_factor_data <- function(N, seed, limit = -Inf) {
  set.seed(seed)
  y <- outer(rnorm(N), c(0.9, 0.7, 0.8, 0.6)) + matrix(rnorm(4 * N, sd = 0.6), N) +
    rep(c(0.2, -0.1, 0, 0.3), each = N)
  dimnames(y) <- list(paste0("r", seq_len(N)), c("a", "b", "c", "d"))
  list(y = y, lower = ifelse(y > limit, y, -Inf), upper = pmax(y, limit))
}

test_that("without censoring the fit is factanal()'s maximum likelihood solution", {
  set.seed(11)
  N <- 300
  L <- rbind(c(0.9, 0), c(0.7, 0.4), c(0.8, -0.3), c(0.3, 0.8), c(0.6, 0.5), c(0.5, 0.2))
  y <- matrix(rnorm(2 * N), N) %*% t(L) + matrix(rnorm(6 * N, sd = 0.5), N)
  fit <- factor_fit(y, factors = 2)
  reference <- factanal(y, factors = 2)
  p <- fit$parameters
  variance <- rowSums(p$loadings^2) + p$sd^2
  # the rotation differs: compare the common part of the correlations
  expect_equal(tcrossprod(p$loadings / sqrt(variance)),
               unclass(tcrossprod(reference$loadings)), tolerance = 1e-4, ignore_attr = TRUE)
  expect_equal(unname(p$sd^2 / variance), unname(reference$uniquenesses), tolerance = 1e-4)
  expect_equal(unname(p$mean[1, ]), unname(colMeans(y)), tolerance = 1e-5)
  # lower triangular with a positive diagonal
  expect_identical(p$loadings[1, 2], 0)
  expect_true(all(diag(p$loadings) > 0))
})

test_that("with censoring the estimate maximises the log-likelihood of mvtnorm's probabilities", {
  skip_if_not_installed("mvtnorm")
  d <- one_factor_data(40, 3, limit = 0)
  fit <- factor_fit(d$lower, d$upper, tol = 1e-10)
  p <- fit$parameters
  reference <- function(theta) {
    sum(mvtnorm_loglik(d$lower, d$upper, theta[1:4], theta[5:8], theta[9:12]))
  }
  theta <- coef(fit)
  expect_equal(reference(theta), fit$loglik, tolerance = 1e-8)
  # the Newton step of the reference from the estimate, with the fit's
  # covariance as the inverse curvature
  h <- 1e-5
  gradient <- vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h)
    (reference(theta + e) - reference(theta - e)) / (2 * h)
  }, numeric(1))
  expect_lt(max(abs(vcov(fit) %*% gradient)), 1e-4)
})

test_that("the methods answer from the estimates and their covariance", {
  d <- one_factor_data(150, 5, limit = 0)
  fit <- factor_fit(d$lower, d$upper)
  expect_s3_class(fit, "quadmom_fit")
  expect_identical(names(coef(fit))[c(1, 5, 9)], c("mean:a", "loading:a:F1", "sd:a"))
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  ll <- logLik(fit)
  expect_identical(c(attr(ll, "df"), attr(ll, "nobs")), c(12L, 150L))
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * 12)
  expect_equal(BIC(fit), -2 * fit$loglik + log(150) * 12)
  expect_identical(nobs(fit), 150L)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(confint(fit)[, 2], coef(fit) + qnorm(0.975) * se)
  table <- as.data.frame(fit)
  expect_identical(table$parameter, names(coef(fit)))
  expect_equal(table$`z value`, unname(coef(fit) / se))
  expect_output(print(summary(fit)), "AIC", fixed = TRUE)
  expect_output(print(fit), "Loadings:", fixed = TRUE)

  p <- fit$parameters
  moments <- conditional_moments(d$lower, d$upper, p$mean[1, ], p$sd, p$loadings)
  scores <- predict(fit, type = "factors")
  expect_equal(scores[, 1], moments$factor_mean[, 1])
  expect_equal(attr(scores, "sd")[, 1], sqrt(moments$factor_cov[1, 1, ]))
  imputed <- predict(fit, type = "mean")
  expect_equal(imputed, moments$mean, ignore_attr = TRUE)
  expect_identical(dimnames(imputed), dimnames(d$y))
  # exact values stay, censored ones are imputed below the limit
  exact <- d$lower == d$upper
  expect_identical(imputed[exact], d$y[exact])
  expect_true(all(imputed[!exact] < 0))
  expect_equal(fitted(fit), matrix(p$mean[1, ], 150, 4, byrow = TRUE), ignore_attr = TRUE)
  expect_gt(cor(scores[, 1], d$y %*% c(0.9, 0.7, 0.8, 0.6)), 0.9)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = "scores"), fit)
  expect_error(plot(fit, which = "scores", factor = 2),
               "`factor` must be a whole number from 1 to 1.", fixed = TRUE)
})

test_that("standard errors by OPG and sandwich are near the Hessian's on a correct model", {
  d <- one_factor_data(400, 6)
  fits <- lapply(c(hessian = "hessian", opg = "opg", sandwich = "sandwich"), function(se) {
    factor_fit(d$y, se = se)
  })
  se <- vapply(fits, function(f) sqrt(diag(vcov(f))), numeric(12))
  expect_equal(se[, "opg"], se[, "hessian"], tolerance = 0.25)
  expect_equal(se[, "sandwich"], se[, "hessian"], tolerance = 0.25)
  expect_identical(coef(fits$opg), coef(fits$hessian))
})

test_that("regression means, oblique factors and a restart from coef()", {
  set.seed(8)
  N <- 300
  x <- rnorm(N)
  factors <- matrix(rnorm(2 * N), N) %*% chol(matrix(c(1, 0.4, 0.4, 1), 2))
  L <- rbind(c(0.9, 0), c(0, 0.8), c(0.6, 0.3), c(0.3, 0.6), c(0.5, 0.5))
  y <- factors %*% t(L) + matrix(rnorm(5 * N, sd = 0.5), N) + outer(x, c(0.5, 0, -0.5, 1, 0))
  lower <- ifelse(y > -1, y, -Inf)
  fit <- factor_fit(lower, pmax(y, -1), factors = 2, oblique = TRUE, mean = ~ x, data = data.frame(x = x),
                    se = "opg")
  expect_identical(fit$parameters$loadings[1, 2], 0)
  expect_identical(fit$parameters$loadings[2, 1], 0)
  expect_true("cor:F1:F2" %in% names(coef(fit)))
  slopes <- coef(fit)[sprintf("mean:y%d:x", 1:5)]
  expect_lt(max(abs(slopes - c(0.5, 0, -0.5, 1, 0))), 0.15)
  expect_lt(abs(coef(fit)[["cor:F1:F2"]] - 0.4), 0.25)
  again <- factor_fit(lower, pmax(y, -1), factors = 2, oblique = TRUE, mean = ~ x, data = data.frame(x = x),
                      se = "opg", start = coef(fit))
  expect_equal(coef(again), coef(fit), tolerance = 1e-4)
})

test_that("NA in both bounds is a missing coordinate, as -Inf and Inf are", {
  d <- one_factor_data(60, 9)
  holes <- cbind(c(2, 5, 5, 9), c(1, 2, 4, 3))
  with_na <- replace(d$y, holes, NA)
  unbounded <- list(lower = replace(d$y, holes, -Inf), upper = replace(d$y, holes, Inf))
  L <- c(0.9, 0.7, 0.8, 0.6)
  expect_identical(c(factor_loglik(with_na, with_na, numeric(4), 0.6, L)),
                   c(factor_loglik(unbounded$lower, unbounded$upper, numeric(4), 0.6, L)))
  expect_identical(coef(factor_fit(with_na, se = "opg")),
                   coef(factor_fit(unbounded$lower, unbounded$upper, se = "opg")))
})

test_that("names carry through, and a vector of loadings is one factor", {
  d <- one_factor_data(3, 1, limit = 0)
  L <- c(f = 0.9, 0.7, 0.8, 0.6)
  loadings <- matrix(c(0.9, 0.7, 0.8, 0.6), dimnames = list(NULL, "g"))
  ll <- factor_loglik(d$lower, d$upper, numeric(4), 0.6, loadings, score = TRUE)
  expect_s3_class(ll, "factor_loglik")
  expect_identical(names(ll), rownames(d$y))
  score <- attr(ll, "score")
  expect_identical(dimnames(score$mu), dimnames(d$y))
  expect_identical(dimnames(score$loadings), list(rownames(d$y), colnames(d$y), "g"))
  expect_identical(dimnames(score$latent_cov), list(rownames(d$y), "g", "g"))
  expect_output(print(ll), "Log-likelihood of 3 observations", fixed = TRUE)
  expect_identical(c(factor_loglik(d$lower, d$upper, numeric(4), 0.6, L)), c(ll))

  cm <- conditional_moments(as.data.frame(d$lower), as.data.frame(d$upper), numeric(4), 0.6,
                            loadings)
  expect_s3_class(cm, "conditional_moments")
  expect_identical(dimnames(cm$mean), dimnames(d$y))
  expect_identical(dimnames(cm$factor_cov), list("g", "g", rownames(d$y)))
  table <- as.data.frame(cm)
  expect_identical(names(table), c("log_prob", "error", "factor_mean.g", "factor_sd.g",
                                   paste0("mean.", colnames(d$y))))
  expect_identical(rownames(table), rownames(d$y))
  expect_equal(table$factor_sd.g, unname(sqrt(cm$factor_cov[1, 1, ])))
  expect_output(print(cm), "Moments given the data of 3 observations", fixed = TRUE)
})

test_that("the latent_cov score matches central differences", {
  lower <- rbind(c(-Inf, 0.4, 1, NA), c(0, -Inf, -0.5, 0.3), c(0.2, 0.2, -Inf, 1))
  upper <- rbind(c(0, 0.4, Inf, NA), c(Inf, 0, 0.5, 0.3), c(0.2, 0.2, 0, 2))
  L <- matrix(c(0.8, 0.5, 1.1, 0.6, 0.3, -0.4, 0.7, 0.2), 4)
  S <- matrix(c(1, 0.4, 0.4, 0.9), 2)
  loglik <- function(S) {
    c(factor_loglik(lower, upper, c(0.1, 0, 0.2, -0.1), 0.7, L, c(0.1, -0.2), S, tol = 1e-12))
  }
  G <- attr(factor_loglik(lower, upper, c(0.1, 0, 0.2, -0.1), 0.7, L, c(0.1, -0.2), S,
                          score = TRUE, tol = 1e-12), "score")$latent_cov
  h <- 1e-5
  for (k in 1:2) for (l in 1:2) {
    E <- matrix(0, 2, 2)
    E[k, l] <- E[l, k] <- h
    # a covariance moves with its mirror image
    expected <- (loglik(S + E) - loglik(S - E)) / (2 * h) / if (k == l) 1 else 2
    expect_equal(G[, k, l], expected, tolerance = 1e-7, label = sprintf("element %d, %d", k, l))
  }
})

test_that("trace and progressr report the iterations", {
  d <- one_factor_data(50, 4, limit = 0)
  expect_output(factor_fit(d$lower, d$upper, se = "opg", trace = TRUE),
                "iteration 1: log-likelihood", fixed = TRUE)
  skip_if_not_installed("progressr")
  # progressr stays quiet outside an interactive session unless enabled
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- 0
  fit <- withCallingHandlers(factor_fit(d$lower, d$upper),
                             progression = function(condition) steps <<- steps + 1)
  expect_gte(steps, fit$convergence$iterations)
  expect_gt(fit$convergence$iterations, 2)
})

test_that("bad arguments and an optimiser that stops early are reported", {
  d <- one_factor_data(30, 2, limit = 0)
  cases <- list(
    list(list(factors = 4),
         "`factors` must be a whole number from 1 to 3, one less than the number of coordinates."),
    list(list(mean = ~ x), "`data` must be a data frame with 30 rows, one per observation."),
    list(list(mean = y ~ x, data = data.frame(x = 1:30)),
         "`mean` must be NULL or a one-sided formula such as `~ x1 + x2`."),
    list(list(mean = ~ x, data = data.frame(x = c(NA, 1:29))),
         "The covariates of `mean` must not be missing."),
    list(list(start = 1:3),
         "`start` must be NULL or a numeric vector of 12 finite values, in the order of coef()."),
    list(list(start = c(rep(0, 8), -1, 1, 1, 1)),
         "`start` must have positive standard deviations and positive definite correlations."),
    list(list(oblique = NA), "`oblique` must be TRUE or FALSE."),
    list(list(se = "bootstrap"), "'arg' should be one of ")
  )
  for (case in cases) {
    expect_error(do.call(factor_fit, c(list(d$lower, d$upper), case[[1]])), case[[2]],
                 fixed = TRUE)
  }
  expect_warning(factor_fit(d$lower, d$upper, se = "opg", control = list(maxit = 1)),
                 "factor_fit(): the optimiser stopped before converging (optim() code 1)",
                 fixed = TRUE)
})

test_that("data in small units have a positive log-likelihood, shifted by -N n log(s)", {
  d <- one_factor_data(100, 7)
  fit <- factor_fit(d$y, se = "opg")
  small <- factor_fit(d$y / 1000, se = "opg")
  expect_gt(small$loglik, 0)
  expect_equal(small$loglik, fit$loglik + 100 * 4 * log(1000), tolerance = 1e-9)
  expect_equal(coef(small), coef(fit) / 1000, tolerance = 1e-5)
  expect_equal(AIC(small), AIC(fit) - 2 * 100 * 4 * log(1000), tolerance = 1e-9)
  same <- c("chisq", "pvalue", "cfi", "tli", "rmsea", "srmr")
  expect_equal(fit_measures(small)[same], fit_measures(fit)[same], tolerance = 1e-5)
})

test_that("a progress line appears where asked, and not in a non-interactive session", {
  d <- one_factor_data(50, 4, limit = 0)
  withr_options <- function(values, code) {
    old <- options(values)
    on.exit(options(old))
    code
  }
  quiet <- withr_options(list(quadmom.progress = NULL),
                         testthat::capture_messages(factor_fit(d$lower, d$upper, se = "opg")))
  expect_identical(quiet, character())
  shown <- withr_options(list(quadmom.progress = TRUE, cli.progress_show_after = 0),
                         testthat::capture_messages(factor_fit(d$lower, d$upper, se = "opg")))
  expect_match(shown[1], "factor_fit(): iteration 1: log-likelihood", fixed = TRUE)
})

test_that("a time limit stops a fit between and within evaluations", {
  set.seed(3)
  # a fit of some seconds (N = 1500 took 0.4 s)
  N <- 12000
  y <- matrix(rnorm(2 * N), N) %*% t(cbind(c(0.8, 0.7, 0.6, 0, 0.3, 0.5), c(0, 0.3, 0.2, 0.8, 0.7, 0.6))) +
    matrix(rnorm(6 * N, sd = 0.5), N)
  on.exit(setTimeLimit())
  setTimeLimit(elapsed = 0.5)
  # the limit's error surfaces as an interrupt where it meets the compiled code
  stopped <- tryCatch(factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0), factors = 2),
                      error = function(e) "error", interrupt = function(i) "interrupt")
  setTimeLimit()
  expect_true(identical(stopped, "error") || identical(stopped, "interrupt"))
})
