# The stages of a fit (loose accuracy, then Newton steps at `tol`), the
# distinct rows that share their work, and the count of the cores.

censored_two_factor <- function(N = 300, seed = 5) {
  set.seed(seed)
  L <- rbind(c(0.9, 0), c(0.7, 0.4), c(0.8, -0.3), c(0.3, 0.8), c(0.6, 0.5), c(0.5, 0.2))
  y <- matrix(rnorm(2 * N), N) %*% t(L) + matrix(rnorm(6 * N, sd = 0.5), N) +
    rep(c(0.1, -0.2, 0, 0.3, 0.2, -0.1), each = N)
  limit <- rep(c(-0.3, 0, -0.5, 0.2, -0.1, 0), each = N)
  censored <- y < limit
  list(lower = ifelse(censored, -Inf, y), upper = ifelse(censored, limit, y))
}

with_loose_tol <- function(value, code, information = "analytic") {
  old <- options(quadmom.loose_tol = value, quadmom.information = information)
  on.exit(options(old))
  code
}

test_that("a fit in stages ends where a fit at one accuracy ends", {
  d <- censored_two_factor()
  staged <- factor_fit(d$lower, d$upper, factors = 2)
  # BFGS at `tol` throughout, to a tight relative tolerance, with the
  # Hessian by central differences of the gradient
  single <- with_loose_tol(1e-8, factor_fit(d$lower, d$upper, factors = 2,
                                            control = list(reltol = 1e-14)),
                           information = "differences")
  expect_identical(single$convergence$passes[["loose"]], 0L)
  expect_equal(coef(staged), coef(single), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(staged))), sqrt(diag(vcov(single))), tolerance = 1e-3)
  expect_equal(staged$loglik, single$loglik, tolerance = 1e-10)
  # the loose stage does the climbing; the Newton steps' passes give the
  # Hessian with the gradient, the last one the standard errors'
  p <- length(coef(staged))
  expect_named(staged$convergence$passes, c("loose", "final", "information"))
  expect_gt(staged$convergence$passes[["loose"]], 5)
  expect_lte(staged$convergence$passes[["final"]], 4)
  expect_identical(staged$convergence$passes[["information"]], 0L)
  expect_identical(single$convergence$passes[["information"]], 2L * p)
  expect_lt(staged$convergence$gradient, 1e-3)
})

test_that("the Newton steps by differences of the gradient end where the analytic ones do", {
  d <- censored_two_factor()
  analytic <- factor_fit(d$lower, d$upper, factors = 2)
  differences <- with_loose_tol(1e-6, factor_fit(d$lower, d$upper, factors = 2),
                                information = "differences")
  expect_equal(coef(analytic), coef(differences), tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(analytic))), sqrt(diag(vcov(differences))), tolerance = 1e-3)
  # p gradients for each Hessian
  by_differences <- differences$convergence$passes[["information"]]
  expect_gt(by_differences, 0)
  expect_identical(by_differences %% length(coef(analytic)), 0L)
  expect_identical(analytic$convergence$passes[["information"]], 0L)
})

test_that("a bad option quadmom.information is refused", {
  d <- censored_two_factor(30)
  expect_error(with_loose_tol(1e-6, factor_fit(d$lower, d$upper), information = "numeric"),
               'The option `quadmom.information` must be "analytic" or "differences".',
               fixed = TRUE)
})

test_that("the log-likelihood at the estimate is the sum of its rows at `tol`", {
  d <- censored_two_factor(120, seed = 8)
  fit <- factor_fit(d$lower, d$upper, factors = 2, se = "opg")
  p <- fit$parameters
  rows <- factor_loglik(d$lower, d$upper, drop(p$mean), p$sd, p$loadings, c(0, 0), p$cor)
  expect_equal(fit$loglik, sum(rows), tolerance = 1e-12)
})

test_that("rows alike are evaluated once and count for each of them", {
  d <- censored_two_factor(60, seed = 9)
  twice <- lapply(d, function(x) x[rep(seq_len(nrow(x)), each = 2), ])
  fit <- factor_fit(d$lower, d$upper, factors = 2, se = "opg")
  doubled <- factor_fit(twice$lower, twice$upper, factors = 2, se = "opg", start = coef(fit))
  expect_equal(doubled$loglik, 2 * fit$loglik, tolerance = 1e-10)
  expect_equal(coef(doubled), coef(fit), tolerance = 1e-6)
})

test_that("distinct_rows() finds the rows that repeat, in the order they first occur", {
  distinct_rows <- quadmom:::distinct_rows
  cases <- list(
    one = matrix(1, 1, 2),
    alike = matrix(c(0, -Inf, 0, -Inf, 0, -Inf), 3, 2, byrow = TRUE),
    infinite = rbind(c(-Inf, 1), c(Inf, 1), c(-Inf, 1), c(-Inf, 2)),
    missing = rbind(c(NA, 1), c(NA, 1), c(1, NA), c(NA, 1), c(1, 1)),
    zero = rbind(c(0, 1), c(-0, 1)),
    random = matrix(sample(c(-Inf, 0, 0.5, 1e-300), 200, replace = TRUE), 50, 4),
    # values too many to number in one key, and all distinct in a column
    many = matrix(sample(seq(-2, 2, length.out = 40), 600, replace = TRUE), 30, 20)[
      c(1:30, 5, 9, 5), ],
    continuous = cbind(c(1, 2, 3, 4), c(1, 1, 1, 1))
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    keys <- apply(x, 1, paste, collapse = " ")
    found <- distinct_rows(x[, 1, drop = FALSE], x[, -1, drop = FALSE])
    expect_identical(found$first, which(!duplicated(keys)), label = name)
    expect_identical(found$index, match(keys, keys[!duplicated(keys)]), label = name)
  }
})

test_that("the cores are counted once, and again when what limits them changes", {
  skip_if_not_installed("parallelly")
  calls <- new.env()
  calls$n <- 0
  count <- function() calls$n <- calls$n + 1
  suppressMessages(trace("availableCores", where = asNamespace("parallelly"),
                         tracer = bquote(.(count)()), print = FALSE))
  on.exit(suppressMessages(untrace("availableCores", where = asNamespace("parallelly"))))
  core_count <- get("core_count", envir = asNamespace("quadmom"))
  core_count$key <- NULL
  for (k in 1:3) factor_loglik(0, 1, 0, 1, matrix(1), 0, matrix(1))
  expect_identical(calls$n, 1)
  old <- options(mc.cores = 1)
  on.exit(options(old), add = TRUE)
  factor_loglik(0, 1, 0, 1, matrix(1), 0, matrix(1))
  expect_identical(calls$n, 2)
  # two values of each, the one set the first that differs from the value
  # already there (R CMD check sets its limit itself)
  limits <- list(`_R_CHECK_LIMIT_CORES_` = c("TRUE", "false"),
                 R_PARALLELLY_AVAILABLECORES_FALLBACK = c("1", "2"), MC_CORES = c("1", "2"))
  for (variable in names(limits)) {
    before <- calls$n
    old_value <- Sys.getenv(variable, unset = NA)
    value <- setdiff(limits[[variable]], old_value)[1]
    do.call(Sys.setenv, stats::setNames(list(value), variable))
    for (k in 1:2) truncated_moments(0, 1, 0, 1, matrix(1))
    expect_identical(calls$n, before + 1, label = variable)
    if (is.na(old_value)) {
      Sys.unsetenv(variable)
    } else {
      do.call(Sys.setenv, stats::setNames(list(old_value), variable))
    }
    truncated_moments(0, 1, 0, 1, matrix(1))
    expect_identical(calls$n, before + 2, label = variable)
  }
})

test_that("a bad option quadmom.loose_tol is refused", {
  d <- censored_two_factor(30)
  for (value in list("a", 0, 1, c(1e-4, 1e-3))) {
    expect_error(with_loose_tol(value, factor_fit(d$lower, d$upper)),
                 "The option `quadmom.loose_tol` must be a number between 0 and 1.",
                 fixed = TRUE)
  }
})

test_that("Newton steps converge on a quadratic and halve a step that overshoots", {
  newton_steps <- quadmom:::newton_steps
  run <- function(value, gradient, hessian, theta, modify = FALSE) {
    estimate <- function(theta, with_hessian) {
      list(value = value(theta), gradient = gradient(theta),
           hessian = if (with_hessian) as.matrix(hessian(theta)))
    }
    newton_steps(estimate, theta, N = 1, converged = function(point) 1e-14,
                 report = function(point) NULL, modify = modify)
  }
  # a quadratic: one step to the optimum, with its curvature as the information
  A <- matrix(c(2, 0.5, 0.5, 1), 2)
  quadratic <- run(function(x) -sum(x * (A %*% x)) / 2 + sum(x), function(x) drop(1 - A %*% x),
                   function(x) -A, c(3, -2))
  expect_true(quadratic$converged)
  expect_identical(quadratic$steps, 1L)
  expect_equal(quadratic$par, drop(solve(A, c(1, 1))), tolerance = 1e-6)
  expect_equal(quadratic$information, A, tolerance = 1e-6)
  # -sqrt(1 + x^2) from x = 3, where it is nearly flat: the full step lands
  # at x = -27, below the start; halved, the steps climb towards 0
  flat <- run(function(x) -sqrt(1 + x^2), function(x) -x / sqrt(1 + x^2),
              function(x) -(1 + x^2)^-1.5, 3)
  expect_lt(abs(flat$par), 1)
  expect_gt(flat$at_estimate$value, -sqrt(10))
  expect_equal(flat$at_estimate$value, -sqrt(1 + flat$par^2))
  # a saddle gives no information to step with
  saddle <- run(function(x) x[1]^2 - x[2]^2, function(x) c(2 * x[1], -2 * x[2]),
                function(x) diag(c(2, -2)), c(1, 1))
  expect_false(saddle$converged)
  expect_null(saddle$information)
  expect_identical(saddle$par, c(1, 1))
  # where the curvature is up, the modified steps still climb, to the top
  # at x = (1, 0)
  double_well <- run(function(x) -(x[1]^2 - 1)^2 - x[2]^2,
                     function(x) c(-4 * x[1] * (x[1]^2 - 1), -2 * x[2]),
                     function(x) diag(c(4 - 12 * x[1]^2, -2)), c(0.2, 1), modify = TRUE)
  expect_true(double_well$converged)
  expect_equal(double_well$par, c(1, 0), tolerance = 1e-6)
  expect_equal(double_well$information, diag(c(8, 2)), tolerance = 1e-5)
})
