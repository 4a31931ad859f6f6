# Log-likelihoods, scores and conditional moments of many observations, each
# with censored and exact coordinates.

# One factor N(0.2, 0.8), four coordinates of different parameters, three
# observations mixing exact values (lower == upper), one-sided and two-sided
# censoring and a missing coordinate.
sample <- list(
  lower = rbind(c(-Inf, 0.5, 0.2, -1), c(0.3, 0.3, -Inf, -Inf), c(1, -Inf, 0.7, 0.7)),
  upper = rbind(c(0, 0.5, 0.2, 1), c(Inf, 0.3, 0, Inf), c(Inf, 0, 0.7, 0.7)),
  mu = c(0.1, -0.2, 0.3, 0), sd = c(0.6, 0.9, 0.5, 1.2), loadings = matrix(c(0.8, 0.5, 1.1, 0.6)),
  latent_mean = 0.2, latent_cov = matrix(0.8)
)
call_sample <- function(f, model = sample, ...) {
  do.call(f, c(model[c("lower", "upper", "mu", "sd", "loadings", "latent_mean", "latent_cov")],
               list(...)))
}

# log of the integral over the factor of the densities of the exact
# coordinates times the probabilities of the censored ones, row by row.
integrate_rows <- function(model) {
  with(model, vapply(seq_len(nrow(lower)), function(j) {
    exact <- lower[j, ] == upper[j, ]
    s <- sqrt(latent_cov[1, 1])
    location <- if (is.matrix(mu)) mu[j, ] else mu
    integrand <- function(z) vapply(z, function(x) {
      m <- location + loadings[, 1] * (latent_mean + s * x)
      dnorm(x) * prod(dnorm(lower[j, exact], m[exact], sd[exact])) *
        prod(pnorm(upper[j, !exact], m[!exact], sd[!exact]) -
               pnorm(lower[j, !exact], m[!exact], sd[!exact]))
    }, numeric(1))
    log(integrate(integrand, -12, 12, rel.tol = 1e-12, abs.tol = 0)$value)
  }, numeric(1)))
}

test_that("log-likelihoods match integration over the factor, row by row", {
  expect_equal(c(call_sample(factor_loglik)), integrate_rows(sample), tolerance = 1e-9)
  # a vector is one observation, and mu may differ between rows
  one <- modifyList(sample, list(lower = sample$lower[3, ], upper = sample$upper[3, ]))
  expect_equal(c(call_sample(factor_loglik, one)), integrate_rows(sample)[3], tolerance = 1e-9)
  shifted <- rbind(sample$mu, sample$mu + 0.3, sample$mu - 0.2)
  expect_equal(c(call_sample(factor_loglik, modifyList(sample, list(mu = shifted)))),
               integrate_rows(modifyList(sample, list(mu = shifted))), tolerance = 1e-9)
})

test_that("exact and censored coordinates match the density times pmvnorm's conditional probability", {
  skip_if_not_installed("mvtnorm")
  two <- list(lower = rbind(c(0.4, -Inf, 1.2, 0.1, -0.5), c(-0.3, 0.5, -Inf, 0.8, 0.8)),
              upper = rbind(c(0.4, 0, 1.2, Inf, 0.5), c(-0.3, Inf, 0.2, 0.8, 0.8)),
              mu = c(0.2, -0.1, 0.5, 0, 0.3), sd = c(0.7, 0.5, 0.9, 0.6, 0.8),
              loadings = matrix(c(0.6, 0.8, 0.3, 0.5, -0.4, 0.2, 0.4, 0.7, 0.5, 0.3), 5),
              latent_mean = c(0.1, -0.2), latent_cov = matrix(c(1, 0.3, 0.3, 0.7), 2))
  mean <- drop(two$mu + two$loadings %*% two$latent_mean)
  sigma <- two$loadings %*% two$latent_cov %*% t(two$loadings) + diag(two$sd^2)
  reference <- vapply(1:2, function(j) {
    pmvnorm_loglik(two$lower[j, ], two$upper[j, ], mean, sigma)
  }, numeric(1))
  expect_equal(c(call_sample(factor_loglik, two, order = 30)), reference, tolerance = 1e-8)
})

test_that("scores match central differences of the log-likelihood", {
  ll <- call_sample(factor_loglik, score = TRUE)
  score <- attr(ll, "score")
  h <- 1e-5
  difference <- function(change) {
    c(call_sample(factor_loglik, change(h)) - call_sample(factor_loglik, change(-h))) / (2 * h)
  }
  n <- length(sample$mu)
  exact <- sample$lower == sample$upper
  for (i in seq_len(n)) {
    step <- function(x, d) replace(x, i, x[i] + d)
    expect_equal(score$mu[, i], difference(function(d) modifyList(sample, list(
      mu = step(sample$mu, d)))), tolerance = 1e-5, label = paste("mu", i))
    expect_equal(score$sd[, i], difference(function(d) modifyList(sample, list(
      sd = step(sample$sd, d)))), tolerance = 1e-5, label = paste("sd", i))
    expect_equal(score$loadings[, i, 1], difference(function(d) modifyList(sample, list(
      loadings = matrix(step(sample$loadings[, 1], d))))), tolerance = 1e-5,
      label = paste("loadings", i))
  }
  expect_equal(score$latent_mean[, 1], difference(function(d) modifyList(sample, list(
    latent_mean = sample$latent_mean + d))), tolerance = 1e-5)
  # bounds: one finite censored bound, and an exact value moved as a whole
  for (case in list(c(1, 2, "upper"), c(2, 1, "lower"), c(3, 3, "lower"))) {
    j <- as.integer(case[1])
    i <- as.integer(case[2])
    moved <- if (exact[j, i]) c("lower", "upper") else case[3]
    change <- function(d) {
      for (side in moved) sample[[side]][j, i] <- sample[[side]][j, i] + d
      sample
    }
    expect_equal(score[[case[3]]][j, i], difference(change)[j], tolerance = 1e-5,
                 label = paste(case, collapse = " "))
  }
  # a missing coordinate contributes nothing
  expect_identical(score$mu[2, 4], 0)
})

test_that("scores match central differences on intervals of every kind", {
  # per coordinate: a wide interval, one of middle width (its cheap
  # narrowness test fails, the full one passes), a narrow one, both far
  # tails, and an exact value; two rows, the second moved a little
  kinds <- list(
    lower = rbind(c(-1, 0, 0.3, 4, -Inf, 0.2), c(-0.8, 0.1, -0.4, 4.5, -Inf, -0.1)),
    upper = rbind(c(2, 0.6, 0.3001, Inf, -3.5, 0.2), c(1.5, 0.8, -0.3999, Inf, -3, -0.1)),
    mu = c(0.1, -0.2, 0.3, 0, 0.2, -0.1), sd = c(0.5, 0.45, 0.6, 0.5, 0.55, 0.7),
    loadings = matrix(c(0.6, 0.5, 0.7, 0.4, 0.65, 0.3)), latent_mean = 0,
    latent_cov = matrix(1))
  score <- attr(call_sample(factor_loglik, kinds, score = TRUE, order = 40), "score")
  h <- 1e-5
  for (i in seq_along(kinds$mu)) {
    for (parameter in c("mu", "sd")) {
      moved <- function(d) {
        kinds[[parameter]][i] <- kinds[[parameter]][i] + d
        c(call_sample(factor_loglik, kinds, order = 40))
      }
      expect_equal(score[[parameter]][, i], (moved(h) - moved(-h)) / (2 * h),
                   tolerance = 1e-6, label = paste(parameter, i))
    }
  }
})

test_that("conditional moments match truncated_moments() and the factor posterior by integration", {
  censored <- list(lower = rbind(c(-Inf, 0.5, -1), c(0, -Inf, 0.2)),
                   upper = rbind(c(0, Inf, 1), c(Inf, 0.4, 1.5)), mu = c(0.1, -0.2, 0.3),
                   sd = c(0.6, 0.9, 0.5), loadings = matrix(c(0.8, 0.5, 1.1)),
                   latent_mean = 0.2, latent_cov = matrix(0.8))
  cm <- call_sample(conditional_moments, censored, order = 20)
  for (j in 1:2) {
    tm <- with(censored, truncated_moments(lower[j, ], upper[j, ], mu, sd, loadings,
                                           latent_mean, latent_cov, order = 20))
    expect_equal(cm$log_prob[j], tm$log_prob, tolerance = 1e-12)
    expect_equal(cm$mean[j, ], tm$mean, tolerance = 1e-12)
    expect_equal(cm$cov[, , j], tm$cov, tolerance = 1e-11)
    # the factor's posterior given the row, by integration
    s <- sqrt(censored$latent_cov[1, 1])
    posterior <- function(power) {
      integrand <- function(z) vapply(z, function(x) {
        f <- censored$latent_mean + s * x
        m <- censored$mu + censored$loadings[, 1] * f
        dnorm(x) * f^power * prod(pnorm(censored$upper[j, ], m, censored$sd) -
                                    pnorm(censored$lower[j, ], m, censored$sd))
      }, numeric(1))
      integrate(integrand, -12, 12, rel.tol = 1e-12, abs.tol = 0)$value
    }
    total <- posterior(0)
    factor_mean <- posterior(1) / total
    expect_equal(cm$factor_mean[j, 1], factor_mean, tolerance = 1e-9)
    expect_equal(cm$factor_cov[1, 1, j], posterior(2) / total - factor_mean^2,
                 tolerance = 1e-8)
  }
  # an exact coordinate is its value, with no variance
  mixed <- call_sample(conditional_moments)
  expect_identical(mixed$mean[1, 2], 0.5)
  expect_identical(mixed$cov[2, , 1], rep(0, 4))
  expect_identical(mixed$cov[, 2, 1], rep(0, 4))
  expect_equal(mixed$log_prob, c(call_sample(factor_loglik)), tolerance = 1e-14)
})

test_that("the results are identical for every number of threads", {
  jitter <- with_seed(7, rnorm(600, 0, 0.01))
  many <- modifyList(sample, list(lower = sample$lower[rep(1:3, 200), ] + jitter,
                                  upper = sample$upper[rep(1:3, 200), ] + 1))
  one <- call_sample(factor_loglik, many, score = TRUE, threads = 1)
  expect_identical(call_sample(factor_loglik, many, score = TRUE, threads = 2), one)
  expect_identical(call_sample(conditional_moments, many, threads = 2),
                   call_sample(conditional_moments, many, threads = 1))
})

test_that("rows alike are computed once, with the results each would have alone", {
  # rows 1, 3 and 6 alike, 2 and 5, 7 and 8 (a missing coordinate); row 4
  # has the bounds of row 1 but other means
  rows <- c(1, 2, 1, 1, 2, 1, 3, 3)
  mu <- matrix(sample$mu, 8, 4, byrow = TRUE)
  mu[4, 1] <- 0.15
  alike <- modifyList(sample, list(lower = sample$lower[rows, ], upper = sample$upper[rows, ],
                                   mu = mu))
  alike$lower[7:8, 3] <- alike$upper[7:8, 3] <- NA
  args <- quadmom:::check_sample_args(alike$lower, alike$upper, alike$mu, alike$sd,
                                      alike$loadings, alike$latent_mean, alike$latent_cov,
                                      NULL, 1L)
  seen <- NULL
  shared <- quadmom:::each_distinct_row(args, function(a) {
    seen <<- a$lower
    N <- nrow(a$lower)
    k <- as.double(seq_len(N))
    list(loglik = k, score = list(mu = matrix(k, N, 2)),
         moments = list(cov = array(rep(k, each = 4), c(2, 2, N))))
  })
  expect_identical(seen, args$lower[c(1, 2, 4, 7), ])
  each <- c(1, 2, 1, 3, 2, 1, 4, 4) + 0
  expect_identical(shared, list(loglik = each, score = list(mu = matrix(each, 8, 2)),
                                moments = list(cov = array(rep(each, each = 4), c(2, 2, 8)))))

  one_by_one <- function(score, moments) {
    quadmom:::observation_results(alike$lower, alike$upper, alike$mu, alike$sd, alike$loadings,
                                  alike$latent_mean, alike$latent_cov, NULL, 1L, 1e-8,
                                  score = score, moments = moments, caller = "factor_loglik",
                                  share = FALSE)
  }
  ll <- call_sample(factor_loglik, alike, score = TRUE, threads = 1)
  expect_identical(c(unclass(ll)), one_by_one(TRUE, FALSE)$loglik)
  expect_identical(attr(ll, "score"), one_by_one(TRUE, FALSE)$score)
  moments <- call_sample(conditional_moments, alike, threads = 1)
  expect_identical(unclass(moments)[c("mean", "cov", "factor_mean", "factor_cov")],
                   one_by_one(FALSE, TRUE)$moments)
  alone <- vapply(1:8, function(j) {
    c(call_sample(factor_loglik, list(lower = alike$lower[j, , drop = FALSE],
                                      upper = alike$upper[j, , drop = FALSE],
                                      mu = alike$mu[j, ], sd = alike$sd,
                                      loadings = alike$loadings,
                                      latent_mean = alike$latent_mean,
                                      latent_cov = alike$latent_cov), threads = 1))
  }, numeric(1))
  expect_identical(c(unclass(ll)), alone)
  expect_false(identical(alone[4], alone[1]))
  # an error names the first row like the one at fault
  far <- modifyList(sample, list(lower = rbind(sample$lower[c(1, 1), ], c(1e200, 0.3, -Inf, -Inf))[c(1:3, 3), ],
                                 upper = rbind(sample$upper[c(1, 1), ], c(Inf, 0.3, 0, Inf))[c(1:3, 3), ]))
  expect_error(call_sample(factor_loglik, far),
               "Row 3 of `lower` and `upper`: The search for the mode", fixed = TRUE)
})

test_that("bad data are refused with a message naming the argument and the row", {
  cases <- list(
    list(list(lower = sample$lower[, 1:3]),
         "`lower` and `upper` must have the same dimensions, not 3 x 3 and 3 x 4."),
    list(list(lower = replace(sample$lower, 5, NA)),
         "`lower` is missing at row 2, coordinate 2, where `upper` is not: mark a missing coordinate with NA in both."),
    list(list(upper = replace(sample$upper, 4, NA)),
         "`upper` is missing at row 1, coordinate 2, where `lower` is not: mark a missing coordinate with NA in both."),
    list(list(lower = transform(as.data.frame(sample$lower), V1 = "a")),
         "`lower` must have numeric columns only."),
    list(list(upper = "a"),
         "`upper` must be a numeric matrix with one row per observation (or a vector, one observation)."),
    list(list(upper = replace(sample$upper, 2, -1)),
         "`lower` must not be above `upper`: row 2, coordinate 1."),
    list(list(lower = replace(sample$lower, 1, Inf), upper = replace(sample$upper, 1, Inf)),
         "`lower` and `upper` are both infinite at row 1, coordinate 1: an exact value must be finite."),
    list(list(mu = c(0, 0)),
         "`mu` must be a numeric vector of 4 finite values or a 3 x 4 matrix of them (one row per observation)."),
    list(list(mu = matrix(0, 2, 4)),
         "`mu` must be a numeric vector of 4 finite values or a 3 x 4 matrix of them (one row per observation)."),
    list(list(sd = c(1, -1, 1, 1)), "`sd` must be a positive numeric vector of length 1 or 4."),
    list(list(loadings = matrix(1, 3, 1)),
         "`loadings` must be a numeric matrix of finite values with 4 rows (one per column of `lower`) and at least one column."),
    list(list(latent_mean = c(0, 0)),
         "`latent_mean` must be a numeric vector of 1 finite value (one per column of `loadings`)."),
    list(list(latent_cov = matrix(-1)),
         "`latent_cov` must be a symmetric positive semi-definite 1 x 1 matrix."),
    list(list(threads = 0), "`threads` must be a whole number of at least 1."),
    list(list(order = 0), "`order` must be a whole number of at least 1."),
    list(list(score = NA), "`score` must be TRUE or FALSE.")
  )
  for (case in cases) {
    expect_error(do.call(call_sample, c(list(factor_loglik, modifyList(sample, case[[1]][
      intersect(names(case[[1]]), names(sample))])), case[[1]][
        setdiff(names(case[[1]]), names(sample))])), case[[2]], fixed = TRUE)
  }
  # a row whose mode search fails is named
  far <- modifyList(sample, list(lower = rbind(sample$lower[1, ], c(1e200, 0.3, -Inf, -Inf)),
                                 upper = rbind(sample$upper[1, ], c(Inf, 0.3, 0, Inf))))
  expect_error(call_sample(factor_loglik, far),
               "Row 2 of `lower` and `upper`: The search for the mode", fixed = TRUE)
})

# The estimate covers the true error, and a row above `tol` is warned of.
expect_within_tol_or_warned <- function(call, reference, tol, label) {
  warned <- NULL
  ll <- withCallingHandlers(call, warning = function(w) {
    warned <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  true <- abs(c(ll) - reference)
  estimated <- attr(ll, "error")
  expect_true(all(true <= pmax(estimated, 1e-12)), label = paste(label, "estimate covers"))
  missed <- estimated > tol
  if (any(missed)) {
    expect_match(warned, sprintf("%d rows? reached an estimated error above `tol`",
                                 sum(missed)), label = label)
  } else {
    expect_null(warned, label = label)
    expect_true(all(true <= tol), label = paste(label, "within tol"))
  }
}

test_that("strongly loaded rows reach tol against integration split at their edges", {
  references <- read.csv(test_path("fixtures", "likelihood-references.csv"))
  for (ratio in c(0.3, 0.1, 0.03)) {
    one <- binary_rows(ratio, 1)
    expect_within_tol_or_warned(with(one, factor_loglik(lower, upper, mu, sd, loadings)),
                                integrate_rows_at_edges(one), 1e-8,
                                paste("binary, one factor", ratio))
    two <- binary_rows(ratio, 2)
    expect_within_tol_or_warned(with(two, factor_loglik(lower, upper, mu, sd, loadings)),
                                references$log_lik[references$ratio == ratio], 1e-8,
                                paste("binary, two factors", ratio))
    mixed <- mixed_rows(ratio)
    expect_within_tol_or_warned(
      with(mixed, factor_loglik(lower, upper, mu, sd, loadings, score = TRUE)),
      integrate_mixed_rows(mixed), 1e-8, paste("exact and censored", ratio))
  }
  # three coordinates above 1.5 with sd 0.03: a fixed order of 20 keeps its
  # result, off by about 0.14, with an error that says so; the default is right
  # (with mu = 0 the grids of orders 10 and 20 err alike, and their
  # difference alone fell short of the error)
  for (mu in list(c(0, 0.3, -0.2), c(0, 0, 0))) {
    edge <- list(lower = matrix(1.5, 1, 3), upper = matrix(Inf, 1, 3), mu = mu, sd = 0.03,
                 loadings = matrix(1, 3))
    reference <- integrate_rows_at_edges(edge)
    # the estimate, ten times the difference from order 10 at a sharp edge,
    # passes 1 and says so
    expect_warning(fixed <- with(edge, factor_loglik(lower, upper, mu, sd, loadings,
                                                     order = 20)),
                   "may have no correct digit: row 1;", fixed = TRUE)
    true <- abs(c(fixed) - reference)
    expect_gt(true, 1e-2)
    expect_lte(true, attr(fixed, "error"))
    expect_within_tol_or_warned(with(edge, factor_loglik(lower, upper, mu, sd, loadings)),
                                reference, 1e-8, "three edges at 1.5")
  }
})

test_that("scores with two correlated factors match central differences", {
  two <- list(lower = rbind(c(0.4, -Inf, 1.2, 0.1, -0.5), c(-0.3, 0.5, -Inf, 0.8, 0.8)),
              upper = rbind(c(0.4, 0, 1.2, Inf, 0.5), c(-0.3, Inf, 0.2, 0.8, 0.8)),
              mu = c(0.2, -0.1, 0.5, 0, 0.3), sd = c(0.7, 0.5, 0.9, 0.6, 0.8),
              loadings = matrix(c(0.6, 0.8, 0.3, 0.5, -0.4, 0.2, 0.4, 0.7, 0.5, 0.3), 5),
              latent_mean = c(0.1, -0.2), latent_cov = matrix(c(1, 0.3, 0.3, 0.7), 2))
  ll <- call_sample(factor_loglik, two, score = TRUE, tol = 1e-12)
  score <- attr(ll, "score")
  h <- 1e-5
  difference <- function(change) {
    c(call_sample(factor_loglik, change(h), tol = 1e-12) -
        call_sample(factor_loglik, change(-h), tol = 1e-12)) / (2 * h)
  }
  moved <- function(name, index) {
    function(d) {
      two[[name]][index] <- two[[name]][index] + d
      two
    }
  }
  for (i in 1:5) {
    expect_equal(score$mu[, i], difference(moved("mu", i)), tolerance = 1e-6)
    expect_equal(score$sd[, i], difference(moved("sd", i)), tolerance = 1e-6)
    for (f in 1:2) {
      expect_equal(score$loadings[, i, f], difference(moved("loadings", cbind(i, f))),
                   tolerance = 1e-6, label = paste("loadings", i, f))
    }
  }
  for (f in 1:2) {
    expect_equal(score$latent_mean[, f], difference(moved("latent_mean", f)),
                 tolerance = 1e-6)
  }
  expect_true(all(attr(ll, "score_error") < 1e-6))
})

test_that("five factors on two threads, past a chunk of grid points, match one thread", {
  # 13^5 = 371293 points a row, more than one chunk of three coordinates
  five <- list(lower = matrix(-Inf, 4, 3), upper = rbind(0.3, 0.1, -0.2, 0.5)[, rep(1, 3)],
               mu = c(0, 0.1, -0.1), sd = c(1, 0.8, 1.2),
               loadings = matrix(seq(0.1, 0.5, length.out = 15), 3))
  one <- with(five, factor_loglik(lower, upper, mu, sd, loadings, order = 13, threads = 1))
  for (k in 1:20) {
    expect_identical(with(five, factor_loglik(lower, upper, mu, sd, loadings, order = 13,
                                              threads = 2)), one)
  }
})

test_that("threads follow the option and the available cores", {
  cores <- parallelly::availableCores()
  expect_message(factor_loglik(0, 1, 0, 1, matrix(1), threads = cores + 1),
                 sprintf("`threads` = %d is more than the %d core%s available; using %d.",
                         cores + 1, cores, if (cores == 1) "" else "s", cores), fixed = TRUE)
  old <- options(quadmom.threads = 0)
  on.exit(options(old))
  expect_error(factor_loglik(0, 1, 0, 1, matrix(1)),
               "The option `quadmom.threads` must be a whole number of at least 1.",
               fixed = TRUE)
})

test_that("a fixed order pays for its grid and one of half its order", {
  tm <- truncated_moments(c(-1, 0), c(1, Inf), c(0, 0.2), 0.5, matrix(c(1, 0.5, 0.3, 1), 2),
                          order = 20)
  expect_identical(tm$evaluations, 20^2 + 10^2)
})

test_that("a row with exact coordinates has a density, above 1 where the spread is small", {
  skip_if_not_installed("mvtnorm")
  # the rows of each case: exact, mixed with one or two censored coordinates,
  # and all censored (a probability, at most 1)
  cases <- list(
    list(lower = c(0, 0, 0), upper = c(0, 0, 0), sd = 0.05, loadings = rep(1, 3)),
    list(lower = c(0.01, -0.02, 0.03, 0), upper = c(0.01, -0.02, 0.03, 0), sd = 0.02,
         loadings = cbind(c(0.05, 0.04, 0.03, 0.02), c(0, 0.03, -0.02, 0.04))),
    list(lower = c(0.1, 0.12, -Inf), upper = c(0.1, 0.12, 0.05), sd = 0.03,
         loadings = c(0.08, 0.1, 0.09)),
    list(lower = c(0.05, 0, -Inf, 0.02), upper = c(0.05, 0.05, 0.04, 0.02), sd = 0.01,
         loadings = c(0.05, 0.04, 0.06, 0.03)),
    list(lower = c(-Inf, 0, -0.1), upper = c(0, Inf, 0.1), sd = 0.05, loadings = rep(1, 3))
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    n <- length(case$lower)
    ll <- factor_loglik(case$lower, case$upper, numeric(n), case$sd, case$loadings,
                        tol = 1e-10)
    reference <- mvtnorm_loglik(rbind(case$lower), rbind(case$upper), numeric(n),
                                case$loadings, case$sd)
    expect_equal(c(ll), reference, tolerance = 1e-7, label = sprintf("case %d", k))
  }
  expect_equal(c(factor_loglik(c(0, 0, 0), c(0, 0, 0), c(0, 0, 0), 0.05, rep(1, 3))),
               mvtnorm::dmvnorm(c(0, 0, 0), sigma = matrix(1, 3, 3) + diag(0.05^2, 3),
                                log = TRUE), tolerance = 1e-10)
})

test_that("data in other units shift the log-likelihood by the log of the scale", {
  set.seed(4)
  y <- outer(rnorm(20), c(0.8, 0.6, 0.7)) + matrix(rnorm(60, sd = 0.5), 20)
  missing <- replace(y, cbind(c(3, 7), c(1, 3)), NA)
  L <- matrix(c(0.8, 0.6, 0.7, 0.1, -0.2, 0.3), 3)
  for (s in c(1e-3, 0.5, 40)) {
    # exact values with a missing one: -log(s) per observed coordinate
    expect_equal(c(factor_loglik(missing * s, missing * s, c(0.1, 0, -0.1) * s, 0.5 * s, L * s)),
                 c(factor_loglik(missing, missing, c(0.1, 0, -0.1), 0.5, L)) -
                   rowSums(!is.na(missing)) * log(s), tolerance = 1e-10)
  }
})

test_that("order 1, which has no coarser grid, gives every row an unknown error and warns", {
  expect_warning(
    ll <- call_sample(factor_loglik, order = 1),
    paste("factor_loglik(): `order` = 1 has no coarser grid to compare with, so the errors",
          "of the rows are unknown (Inf): the results may have no correct digit; leave",
          "`order` at its default, NULL, which refines each row's grid to `tol`."),
    fixed = TRUE)
  expect_identical(attr(ll, "error"), rep(Inf, 3))
})

test_that("results too large for one call are refused by their size before any is made", {
  # n = 1024 coordinates and N = 4097 rows: 2^32 + 2^20 covariance elements (34 GB)
  n <- 1024
  N <- 4097
  expect_error(
    conditional_moments(matrix(-Inf, N, n), matrix(Inf, N, n), rep(0, n), 1, matrix(0.5, n)),
    paste("`lower` and `upper` have 4097 rows of 1024 coordinates: their conditional",
          "covariances would take 4296015872 numbers (34.4 GB), more than the 4294967295",
          "that one call returns; give at most 4095 rows at a time."),
    fixed = TRUE)
})
