# The integrator's header, compiled into a function of another "package" as
# LinkingTo: quadmom gives it.

# The functions of cpp/header_integral.cpp, compiled on first use.
compiled_header <- new.env()
header_functions <- function() {
  if (is.null(compiled_header$header_loglik)) {
    Rcpp::sourceCpp(test_path("cpp", "header_integral.cpp"), env = compiled_header,
                    verbose = FALSE)
  }
  compiled_header
}
# The rules of `orders` as the package takes them, from fastGHQuad.
rules_of_orders <- function(orders) lapply(orders, quadmom:::standard_normal_rule)
test_that("the header integrates an observation as factor_loglik() does", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()

  models <- list(
    smooth = list(lower = c(-Inf, 0.2, -1), upper = c(0.5, Inf, 1), mu = c(0, 0.1, -0.2),
                  sd = c(0.8, 0.6, 1), loadings = matrix(c(0.6, 0.5, 0.7, 0.2, -0.4, 0.3), 3)),
    sharp = list(lower = c(1.5, 1.5, 1.5), upper = c(Inf, Inf, Inf), mu = c(0, 0.3, -0.2),
                 sd = c(0.03, 0.03, 0.03), loadings = matrix(1, 3))
  )
  for (name in names(models)) {
    m <- models[[name]]
    orders <- quadmom:::ladder_orders(20L, ncol(m$loadings), 500L)
    ours <- with(m, env$header_loglik(lower, upper, mu, sd, loadings, 1e-10,
                                      rules_of_orders(orders), rules_of_orders(1:orders[2])))
    ll <- with(m, factor_loglik(lower, upper, mu, sd, loadings, score = TRUE, tol = 1e-10))
    expect_equal(ours$log_prob, c(ll), tolerance = 1e-9, label = name)
    expect_equal(ours$d_mu, attr(ll, "score")$mu[1, ], tolerance = 1e-8, label = name)
    expect_lte(ours$error, 1e-10)
  }
  expect_identical(ours$method, "adaptive Gauss-Kronrod")
})

test_that("the sparse grid of level L integrates every monomial of degree up to 2L - 1", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  # E[z^k] for z ~ N(0, 1): (k - 1)!! for even k, 0 for odd
  normal_moment <- function(k) if (k %% 2 == 1) 0 else prod(seq(1, max(1, k - 1), by = 2))
  for (case in list(c(r = 3, level = 4), c(r = 4, level = 5), c(r = 5, level = 3))) {
    grid <- env$header_sparse_grid(case[["r"]], case[["level"]])
    degree <- 2 * case[["level"]] - 1
    powers <- as.matrix(expand.grid(rep(list(0:degree), case[["r"]])))
    powers <- powers[rowSums(powers) <= degree, , drop = FALSE]
    worst <- max(apply(powers, 1, function(k) {
      abs(sum(grid$weights * apply(grid$points^rep(k, each = nrow(grid$points)), 1, prod)) -
            prod(vapply(k, normal_moment, numeric(1))))
    }))
    expect_lt(worst, 1e-12)
    expect_true(any(grid$weights < 0))
  }
})

test_that("each point's terms from one pass over the grid are those of its own sum", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  # an exact coordinate (whose density is on its own scale), a censored one
  # and intervals
  terms <- env$header_point_terms(c(0.3, -Inf, -1, 0.5), c(0.3, 0, 1, Inf), c(0.1, -0.2, 0, 0.3),
                                  c(0.05, 0.5, 1, 2),
                                  matrix(c(0.6, 0.5, -0.7, 0.2, 0.1, 0.3, 0.4, -0.5), 4),
                                  rules_of_orders(5))
  for (k in 1:4) expect_equal(terms$batch[[k]], terms$one[[k]], tolerance = 1e-14)
})

test_that("the nested Gauss-Kronrod rules integrate closed forms and say why they stopped", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  cases <- list(
    list(name = "smooth", relative = 1e-12, value = c(1 / 3, 2 / 3, exp(1) - 1)),
    list(name = "square", relative = 1e-12, value = c(1 / 4, (1 - exp(-1))^2)),
    # the edge x + y = 1 given as a cut of the inner dimension
    list(name = "triangle", relative = 1e-12, value = 1 / 2)
  )
  for (case in cases) {
    i <- env$header_kronrod(case$name, case$relative, Inf, FALSE)
    expect_equal(i$value, case$value, tolerance = 1e-12, label = case$name)
    expect_true(all(abs(i$value - case$value) <= pmax(i$error, 1e-15)), label = case$name)
    expect_identical(i$termination, "converged", label = case$name)
  }
  # 1 / sqrt(x) to a relative error of 0 bisects down to rounding at 0
  singular <- env$header_kronrod("singular", 0, Inf, FALSE)
  expect_identical(singular$termination, "rounding_floor")
  expect_equal(singular$value, 2, tolerance = 1e-6)
  # one piece of 15 points over each of two dimensions is the least
  spent <- env$header_kronrod("square", 1e-15, 15^2, FALSE)
  expect_identical(spent[c("evaluations", "termination")], list(evaluations = 225, termination = "budget"))
  stopped <- env$header_kronrod("smooth", 1e-12, Inf, TRUE)
  expect_identical(stopped[c("evaluations", "termination")],
                   list(evaluations = 15, termination = "interrupted"))
})

test_that("integrate() returns a status for rules and problems it cannot use, never throws", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  outcomes <- vapply(c("none", "one_rule", "empty_rule", "lower_gap", "bad_problem"),
                     env$header_status, character(1), ladder = rules_of_orders(c(10, 20)),
                     lower_rules = rules_of_orders(1:3))
  expect_identical(outcomes, c(none = "done", one_rule = "invalid_arguments",
                               empty_rule = "invalid_arguments",
                               lower_gap = "invalid_arguments",
                               bad_problem = "failed with a message"))
})

test_that("the vector erfc agrees with the scalar one to a few units of rounding", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  skip_if_not(env$header_has_vector_erfc(), "no vector erfc on this machine")
  # the special values, the tails down to the last subnormal and past it
  # (27.2263641357421875 is the first argument whose erfc is 0), and a sweep
  special <- c(-Inf, Inf, NaN, 0, -0, 1e-300, -1e-300, -30, -6, 27.226364135742184,
               27.2263641357421875, 28, 1e300, -1e300)
  set.seed(17)
  x <- c(special, -0.5, 0.5, 1, 2, 5, 10, 20, 26, 26.5, 27, runif(5000, -6, 27.3),
         rnorm(5000))
  vector <- env$header_erfc(x, TRUE)
  scalar <- env$header_erfc(x, FALSE)
  # every length, so that the arrays' last partial blocks are covered
  for (n in 1:17) expect_identical(env$header_erfc(x[1:n], TRUE), vector[1:n])
  expect_identical(vector[1:14], c(2, 0, NaN, 1, 1, 1, 1, 2, 2, scalar[10], 0, 0, 0, 2))
  normal <- !is.nan(scalar) & scalar >= .Machine$double.xmin
  expect_lte(max(abs(vector - scalar)[normal] / scalar[normal]), 4 * .Machine$double.eps)
  # subnormal values carry few digits: within a few of the smallest
  expect_lte(max(abs(vector - scalar)[!normal & !is.nan(scalar)]), 4 * 2^-1074)
})

test_that("the narrowness test that skips the loss estimate for wide intervals decides as the estimate does", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  # widths on both sides of the quick test's 0.3 and where the estimate
  # turns, centres across the reach of the series
  grid <- expand.grid(width = c(seq(0.01, 0.6, by = 0.005), 0.3 - 1e-12, 0.3),
                      centre = seq(-6, 6, by = 0.05))
  a <- grid$centre - grid$width / 2
  b <- grid$centre + grid$width / 2
  decided <- env$header_is_narrow(a, b)
  expect_identical(decided[, 1], decided[, 2])
  expect_true(any(decided[, 1]) && !all(decided[, 1]))
})

test_that("a run's test of which intervals take the closed-form ratios decides as the rule does", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  # widths on both sides of 0.3, where the loss estimate decides, centres
  # out to the tails and past them, half-lines, and intervals whose
  # probability leaves the linear scale
  grid <- expand.grid(width = c(1e-6, 1e-3, 0.05, 0.2, 0.3 - 1e-12, 0.3, 0.5, 2, Inf),
                      centre = c(seq(-40, 40, by = 0.25), -38.5, 38.5))
  a <- grid$centre - grid$width / 2
  b <- grid$centre + grid$width / 2
  a[grid$width == Inf] <- grid$centre[grid$width == Inf]
  decided <- env$header_closed_form_ratios(c(a, -Inf), c(b, -30))
  expect_identical(decided[, 1], decided[, 2])
  expect_true(any(decided[, 1]) && !all(decided[, 1]))
})

test_that("the vector exp and log agree with the scalar ones to a few units of rounding", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  set.seed(18)
  # for each routine: its special values and what they give, then
  # arguments as the package takes them
  cases <- list(
    # the subnormal results down to the last one and past it (from -746 on
    # exp is 0), overflow, and the arguments of the densities, -x^2 / 2
    exp = list(routine = env$header_exp, has = env$header_has_vector_exp,
               special = c(-Inf, Inf, NaN, 0, -0, -746, -800, -1e300, 710, 1e300),
               gives = c(0, Inf, NaN, 1, 1, 0, 0, 0, Inf, Inf),
               sweep = c(-708, -745.1, -745.2, 709, -rnorm(5000)^2 / 2, runif(2000, -750, 0),
                         runif(500, -1, 700))),
    # the products of probabilities that the points' logs are taken of:
    # mantissas down to 2^-500, and subnormal arguments
    log = list(routine = env$header_log, has = env$header_has_vector_log,
               special = c(0, -0, -1, Inf, NaN, 1, -Inf),
               gives = c(-Inf, -Inf, NaN, Inf, NaN, 0, NaN),
               sweep = c(4e-324, 1e-310, .Machine$double.xmin, 2^-500, 0.5, 1 - 1e-16,
                         runif(5000), 2^-runif(2000, 0, 500), runif(500, 1, 1e300))))
  for (name in names(cases)) {
    case <- cases[[name]]
    if (!case$has()) next
    x <- c(case$special, case$sweep)
    vector <- case$routine(x, TRUE)
    scalar <- case$routine(x, FALSE)
    # every length, so that the arrays' last partial blocks are covered
    for (n in 1:17) expect_identical(case$routine(x[1:n], TRUE), vector[1:n], label = name)
    expect_identical(vector[seq_along(case$special)], case$gives, label = name)
    normal <- !is.nan(scalar) & abs(scalar) >= .Machine$double.xmin & is.finite(scalar)
    expect_lte(max(abs(vector - scalar)[normal] / abs(scalar[normal])),
               4 * .Machine$double.eps, label = name)
    expect_lte(max(abs(vector - scalar)[!normal & !is.nan(scalar) & is.finite(scalar)]),
               4 * 2^-1074, label = name)
  }
})

test_that("an integral's sums agree with the vector erfc forced on and off", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  skip_if_not(env$header_has_vector_erfc(), "no vector erfc on this machine")
  # coordinates open below, above and on neither side, narrow intervals,
  # far tails and an exact coordinate
  set.seed(5)
  n <- 60
  side <- seq_len(n) %% 3
  lower <- ifelse(side == 1, -Inf, rnorm(n, -1))
  upper <- ifelse(side == 0, Inf, lower + runif(n, 0.5, 3))
  upper[side == 1] <- rnorm(sum(side == 1), 1)
  upper[c(2, 3)] <- lower[c(2, 3)] + 1e-4
  lower[4] <- 7
  upper[4] <- Inf
  lower[5] <- -Inf
  upper[5] <- -7
  lower[6] <- upper[6] <- 0.3
  mu <- runif(n, -0.5, 0.5)
  sd <- runif(n, 0.5, 1.5)
  loadings <- matrix(runif(n, 0.3, 0.9))
  ladder <- rules_of_orders(c(10, 20))
  on <- env$header_sums(lower, upper, mu, sd, loadings, TRUE, ladder)
  off <- env$header_sums(lower, upper, mu, sd, loadings, FALSE, ladder)
  expect_equal(on$log_prob, off$log_prob, tolerance = 1e-15)
  expect_equal(on$mean, off$mean, tolerance = 1e-15)
  expect_equal(on$cov, off$cov, tolerance = 1e-14)
  expect_equal(on$score, off$score, tolerance = 1e-14)
})

test_that("a grid summed in chunks gives the sums of the whole, over few and many moments", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- header_functions()
  # 5 coordinates take the scatter point by point, 40 the tiles' rank-k
  # updates; signed weights as the sparse grids have them
  cases <- expand.grid(n = c(5L, 40L), signed = c(FALSE, TRUE))
  for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]
    set.seed(n)
    lower <- rnorm(n, -1)
    upper <- lower + runif(n, 0.5, 2)
    upper[seq(2, n, 3)] <- Inf
    loadings <- matrix(runif(2 * n, -0.8, 0.9), n)
    sums <- env$header_chunked_sums(lower, upper, runif(n, -0.5, 0.5), runif(n, 0.5, 1.2),
                                    loadings, rules_of_orders(12), 5L, cases$signed[r])
    label <- sprintf("n = %d, signed %s", n, cases$signed[r])
    expect_equal(sums$chunks$log_prob, sums$whole$log_prob, tolerance = 1e-13, label = label)
    expect_equal(sums$chunks$mean, sums$whole$mean, tolerance = 1e-12, label = label)
    expect_equal(sums$chunks$cov, sums$whole$cov, tolerance = 1e-12, label = label)
  }
})
