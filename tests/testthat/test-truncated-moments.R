test_that("truncated_moments() agrees with the low-level chain on the same grid", {
  # The chain sums products of interval probabilities and second moments; the
  # compiled path sums logs and the law of total covariance. They agree to
  # rounding, on the centred model the chain is given.
  cases <- expand.grid(model = c("three", "factor_model"), order = c(15, 20),
                       prune = c(0, 0.3), adaptive = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    model <- get(case$model)
    tm <- call_with(model, order = case$order, prune = case$prune, adaptive = case$adaptive)
    grid <- if (case$adaptive) {
      adaptive_grid(case$order, model$lower, model$upper, model$mu, model$sd,
                    model$loadings, model$latent_mean, model$latent_cov, case$prune)
    } else {
      mgauss_hermite(case$order, model$latent_mean, model$latent_cov, case$prune)
    }
    centre <- as.vector(model$mu + model$loadings %*% model$latent_mean)
    chain <- quadmom:::grid_chain(grid, model$lower - centre, model$upper - centre,
                                  model$mu - centre, model$sd, model$loadings)
    label <- paste(case, collapse = " ")
    expect_equal(tm$prob, chain$prob, tolerance = 1e-13, label = label)
    expect_equal(tm$log_prob, log(chain$prob), tolerance = 1e-13, label = label)
    expect_equal(unname(tm$mean), chain$mean + centre, tolerance = 1e-13, label = label)
    expect_equal(unname(tm$cov), chain$cov, tolerance = 1e-12, label = label)
    expect_identical(tm$order, as.integer(case$order))
    expect_identical(tm$adaptive, case$adaptive)
    expect_identical(tm$points, nrow(grid$nodes))
  }
  expect_lt(call_with(three, order = 15, prune = 0.3)$points, 15^2)
})

test_that("truncated_moments() matches integration over one factor", {
  cases <- list(
    list(lower = c(-1, 0, -Inf), upper = c(1, Inf, 0.5), mu = c(0, 0.5, -0.3),
         sd = c(1, 0.7, 1.3), loadings = c(0.8, 0.5, -0.6), m = 0, s = 1),
    list(lower = c(2, -Inf), upper = c(Inf, -0.5), mu = c(1, -1), sd = c(0.5, 2),
         loadings = c(1.2, 0.4), m = 0.7, s = 0.6),
    list(lower = -0.5, upper = 0.5, mu = 3, sd = 1, loadings = 2, m = -1.5, s = 1.1)
  )
  for (case in cases) {
    expected <- integrate_one_factor(case$lower, case$upper, case$mu, case$sd,
                                     case$loadings, case$m, case$s)
    tm <- truncated_moments(case$lower, case$upper, case$mu, case$sd,
                            matrix(case$loadings), case$m, matrix(case$s^2), order = 80)
    expect_equal(tm$prob, expected$prob, tolerance = 1e-9)
    expect_equal(tm$mean, expected$mean, tolerance = 1e-8)
    expect_equal(tm$cov, expected$cov, tolerance = 1e-8)
  }
})

test_that("the probability of a two-factor model matches mvtnorm::pmvnorm()", {
  skip_if_not_installed("mvtnorm")
  marginal_mean <- as.vector(three$mu + three$loadings %*% three$latent_mean)
  marginal_cov <- three$loadings %*% three$latent_cov %*% t(three$loadings) +
    diag(three$sd^2)
  # Miwa's algorithm takes finite bounds; 40 standard deviations stand for
  # infinity.
  scale <- sqrt(diag(marginal_cov))
  standardised <- function(x) pmin(pmax((x - marginal_mean) / scale, -40), 40)
  expected <- mvtnorm::pmvnorm(standardised(three$lower), standardised(three$upper),
                               corr = cov2cor(marginal_cov),
                               algorithm = mvtnorm::Miwa(steps = 4096))
  expect_equal(call_with(three, order = 30)$prob, as.numeric(expected), tolerance = 1e-9)
})

test_that("the probability alone over many coordinates is the plain grid's sum", {
  # Over 32 coordinates and more the probability alone multiplies the
  # coordinates' probabilities in four interleaved products of mantissas,
  # blocks of 1024 at a time, and takes the narrow and far-tail intervals
  # apart. Reference: the plain grid's sum on the log scale in R, each
  # interval's probability from the tail away from the mean.
  # (narrow intervals by the midpoint rule with its first correction, whose
  # error is below 1e-16 here)
  log_interval <- function(a, b) {
    wide <- ifelse(a > 0, pnorm(a, lower.tail = FALSE, log.p = TRUE) +
                            log(-expm1(pnorm(b, lower.tail = FALSE, log.p = TRUE) -
                                         pnorm(a, lower.tail = FALSE, log.p = TRUE))),
                   pnorm(b, log.p = TRUE) +
                     log(-expm1(pnorm(a, log.p = TRUE) - pnorm(b, log.p = TRUE))))
    w <- b - a
    c <- (a + b) / 2
    ifelse(w < 1e-3, log(w) + dnorm(c, log = TRUE) + log1p((c^2 - 1) * w^2 / 24), wide)
  }
  grid_log_prob <- function(lower, upper, mu, sd, loading) {
    g <- mgauss_hermite(20, 0, matrix(1), 0)
    terms <- vapply(seq_along(g$weights), function(k) {
      location <- mu + loading * g$nodes[k, 1]
      log(g$weights[k]) + sum(log_interval((lower - location) / sd, (upper - location) / sd))
    }, numeric(1))
    max(terms) + log(sum(exp(terms - max(terms))))
  }
  set.seed(12)
  cases <- list(list(n = 33, tail = 0), list(n = 1029, tail = 0), list(n = 3001, tail = 48))
  for (case in cases) {
    n <- case$n
    mu <- runif(n, -0.5, 0.5)
    sd <- runif(n, 0.6, 1.4)
    loading <- runif(n, 0.1, 0.5)
    lower <- mu - runif(n, 0.5, 2) * sd
    upper <- ifelse(seq_len(n) %% 3 == 0, Inf, mu + runif(n, 0.5, 2) * sd)
    # every seventh interval half an sd wide and every eleventh 1e-4 sd,
    # both taken apart as possibly narrow; every 500th far in a tail, whose
    # probability is below the linear scale's
    short <- seq(7, n, by = 7)
    upper[short] <- lower[short] + 0.5 * sd[short]
    narrow <- seq(11, n, by = 11)
    upper[narrow] <- lower[narrow] + 1e-4 * sd[narrow]
    far <- if (case$tail > 0) seq(250, n, by = 500) else integer()
    lower[far] <- mu[far] + case$tail * sd[far]
    upper[far] <- Inf
    label <- sprintf("n = %d", n)
    # the plain grid misses the integrand over so many coordinates, and
    # warns of it: it is the sum over its points that is tested here
    alone <- suppressWarnings(truncated_moments(lower, upper, mu, sd, matrix(loading),
                                                order = 20, adaptive = FALSE, moments = FALSE))
    expect_equal(alone$log_prob, grid_log_prob(lower, upper, mu, sd, loading),
                 tolerance = 1e-12, label = label)
    # the product coordinate by coordinate, as the moments take it
    both <- suppressWarnings(truncated_moments(lower, upper, mu, sd, matrix(loading),
                                               order = 20, adaptive = FALSE))
    expect_equal(alone$log_prob, both$log_prob, tolerance = 1e-13, label = label)
  }
})

test_that("a length-1 bound or sd is recycled", {
  n3 <- list(lower = -0.5, upper = 1, mu = c(0, 0.2, -0.1), sd = 0.9,
             loadings = matrix(c(0.4, 0.5, 0.6), 3))
  short <- do.call(truncated_moments, n3)
  full <- truncated_moments(rep(-0.5, 3), rep(1, 3), n3$mu, rep(0.9, 3), n3$loadings)
  expect_identical(short, full)
})

test_that("arguments that need converting give the results of their plain forms", {
  # whole numbers, so that the integer forms are the same values
  whole <- list(lower = c(-1, 0, -Inf), upper = c(1, 2, 0), mu = c(0, 1, 0), sd = c(1, 2, 1),
                loadings = matrix(c(1, 0, 1, 0, 1, 1), 3), latent_mean = c(0, 0),
                latent_cov = diag(2), order = 10, prune = 0)
  quick <- function(args) do.call(quadmom:::plain_moment_args, args[names(whole)])
  expect_true(quick(whole))
  for (change in list(list(order = 10L), list(lower = -1, upper = Inf),
                      list(mu = c(a = 0, b = 1, c = 0)))) {
    expect_true(quick(utils::modifyList(whole, change)), label = names(change)[1])
  }
  expect_true(quick(c(whole[names(whole) != "order"], list(order = NULL))))
  reference <- do.call(truncated_moments, whole)
  converted <- list(mu = c(0L, 1L, 0L), sd = c(1L, 2L, 1L), upper = c(1L, 2L, 0L),
                    loadings = matrix(c(1L, 0L, 1L, 0L, 1L, 1L), 3), latent_mean = c(0L, 0L),
                    latent_cov = matrix(c(1L, 0L, 0L, 1L), 2), prune = 0L,
                    mu = array(c(0, 1, 0)), order = structure(10, class = "count"))
  for (k in seq_along(converted)) {
    args <- whole
    args[[names(converted)[k]]] <- converted[[k]]
    expect_false(quick(args), label = names(converted)[k])
    expect_identical(do.call(truncated_moments, args), reference, label = names(converted)[k])
  }
})

test_that("the integrator's root of latent_cov is base::eigen's, as mgauss_hermite()'s is", {
  # one decomposition of a latent covariance in the package: a traced
  # eigen() sees the matrix of every call, whichever routine makes it
  seen <- new.env()
  seen$x <- list()
  suppressMessages(trace("eigen", where = baseenv(), print = FALSE,
                         tracer = bquote(assign("x", c(.(seen)$x, list(x)), envir = .(seen)))))
  on.exit(suppressMessages(untrace("eigen", where = baseenv())))
  latent_cov <- matrix(c(1, 0.4, 0.4, 2), 2)
  loadings <- matrix(c(0.5, 0.2, 0.1, 0.3, 0.4, 0.2), 3, 2)
  for (call in list(
    quote(truncated_moments(c(-1, 0, -Inf), c(1, 2, 0.5), c(0, 0, 0), c(1, 1, 1), loadings,
                            c(0, 0), latent_cov)),
    quote(factor_loglik(c(-1, 0, -Inf), c(1, 2, 0.5), c(0, 0, 0), c(1, 1, 1), loadings,
                        c(0, 0), latent_cov)),
    quote(mgauss_hermite(5, c(0, 0), latent_cov, 0)))) {
    seen$x <- list()
    eval(call)
    expect_true(any(vapply(seen$x, identical, logical(1), latent_cov)), label = deparse(call))
  }
})

test_that("a singular latent covariance is used as the factor it stands for", {
  # Three factors that are one: eigen() gives this matrix a negative
  # eigenvalue of order 1e-17, which must not turn the grid into NaN.
  latent_cov <- matrix(0.3, 3, 3)
  expect_lt(min(eigen(latent_cov, symmetric = TRUE, only.values = TRUE)$values), 0)
  loadings <- matrix(c(0.5, 0.2, 0.1, 0.3, 0.4, 0.2), 2, 3)
  tm3 <- truncated_moments(c(-1, 0), c(1, 2), c(0, 0.5), c(1, 1.2), loadings,
                           latent_cov = latent_cov, order = 10)
  tm1 <- truncated_moments(c(-1, 0), c(1, 2), c(0, 0.5), c(1, 1.2),
                           loadings %*% rep(sqrt(0.3), 3), order = 10)
  expect_equal(tm3[c("prob", "mean", "cov")], tm1[c("prob", "mean", "cov")],
               tolerance = 1e-10)
})

test_that("bad arguments are refused with a message naming the argument", {
  base <- three
  cases <- list(
    list(list(mu = "a"), "`mu` must be a non-empty numeric vector of finite values."),
    list(list(mu = c(0, NA, 1)), "`mu` must be a non-empty numeric vector of finite values."),
    list(list(mu = numeric(0)), "`mu` must be a non-empty numeric vector of finite values."),
    list(list(mu = c(0, Inf, 1)), "`mu` must be a non-empty numeric vector of finite values."),
    list(list(lower = c(0, NaN, 0)), "`lower` must be a numeric vector without missing values."),
    list(list(lower = list(0, 0, 0)), "`lower` must be a numeric vector without missing values."),
    list(list(upper = c("1", "2", "3")), "`upper` must be a numeric vector without missing values."),
    list(list(sd = c(1, NA, 1)), "`sd` must be a numeric vector of finite values."),
    list(list(sd = TRUE), "`sd` must be a numeric vector of finite values."),
    list(list(lower = c(0, 0)), paste(
      "`lower`, `upper`, `mu` and `sd` must have length 1 or a common length, the number",
      "of coordinates; `lower` has length 2, `upper` has length 3, `mu` has length 3 and",
      "`sd` has length 3.")),
    list(list(mu = c(0, 0), sd = 1), paste(
      "`lower`, `upper`, `mu` and `sd` must have length 1 or a common length, the number",
      "of coordinates; `lower` has length 3, `upper` has length 3 and `mu` has length 2.")),
    list(list(lower = 0, upper = 1, mu = 0, sd = 1, loadings = c(1, 1)),
         "`loadings` must be a numeric matrix with 1 row (one per coordinate) and at least one column."),
    list(list(lower = matrix(0, 3, 1)), "`lower` must be a numeric vector, not a matrix."),
    list(list(mu = matrix(0, 1, 3)), "`mu` must be a numeric vector, not a matrix."),
    list(list(lower = stats::setNames(three$lower, c("a", "b", "c")),
              upper = stats::setNames(three$upper, c("a", "b", "d"))),
         "`lower` and `upper` must have the same names."),
    list(list(upper = stats::setNames(three$upper, c("a", "b", "c")),
              mu = stats::setNames(three$mu, c("x", "y", "z"))),
         "`upper` and `mu` must have the same names."),
    list(list(lower = c(-1, 0.3, 0.5)), "`lower` must be below `upper` in every coordinate."),
    list(list(upper = c(1.5, 0.3, 0.5)), "`lower` must be below `upper` in every coordinate."),
    list(list(lower = Inf), "`lower` must be below `upper` in every coordinate."),
    list(list(sd = c(1, 0, 1)), "`sd` must be positive."),
    list(list(sd = -1), "`sd` must be positive."),
    list(list(loadings = matrix(1, 2, 2)),
         "`loadings` must be a numeric matrix with 3 rows (one per coordinate) and at least one column."),
    list(list(loadings = c(1, 2, 3)),
         "`loadings` must be a numeric matrix with 3 rows (one per coordinate) and at least one column."),
    list(list(loadings = matrix("1", 3, 2)),
         "`loadings` must be a numeric matrix with 3 rows (one per coordinate) and at least one column."),
    list(list(loadings = matrix(0, 3, 0)),
         "`loadings` must be a numeric matrix with 3 rows (one per coordinate) and at least one column."),
    list(list(loadings = matrix(c(1, NA, 1, 1, 1, 1), 3)), "`loadings` must hold finite values."),
    list(list(latent_mean = 0),
         "`latent_mean` must be a numeric vector of 2 finite values (one per column of `loadings`)."),
    list(list(loadings = three$loadings[, 1, drop = FALSE], latent_mean = c(0, 0),
              latent_cov = matrix(1)),
         "`latent_mean` must be a numeric vector of 1 finite value (one per column of `loadings`)."),
    list(list(latent_mean = c(0, NA)),
         "`latent_mean` must be a numeric vector of 2 finite values (one per column of `loadings`)."),
    list(list(latent_cov = diag(3)),
         "`latent_cov` must be a symmetric positive semi-definite 2 x 2 matrix."),
    list(list(latent_cov = matrix(c(1, 0.5, 0.2, 1), 2)),
         "`latent_cov` must be a symmetric positive semi-definite 2 x 2 matrix."),
    list(list(latent_cov = matrix(c(1, 2, 2, 1), 2)),
         "`latent_cov` must be a symmetric positive semi-definite 2 x 2 matrix."),
    list(list(latent_cov = matrix(c(1, NA, NA, 1), 2)),
         "`latent_cov` must be a symmetric positive semi-definite 2 x 2 matrix."),
    list(list(latent_cov = c(1, 1)),
         "`latent_cov` must be a symmetric positive semi-definite 2 x 2 matrix."),
    list(list(order = 0), "`order` must be a whole number of at least 1."),
    list(list(order = 2.5), "`order` must be a whole number of at least 1."),
    list(list(order = NA_real_), "`order` must be a whole number of at least 1."),
    list(list(order = c(10, 20)), "`order` must be a whole number of at least 1."),
    list(list(order = "20"), "`order` must be a whole number of at least 1."),
    list(list(order = 46341), "`order` must be at most 46340 with 2 latent dimensions."),
    list(list(prune = 1), "`prune` must be a single number in [0, 1)."),
    list(list(prune = -0.1), "`prune` must be a single number in [0, 1)."),
    list(list(prune = NaN), "`prune` must be a single number in [0, 1)."),
    list(list(prune = c(0, 0.5)), "`prune` must be a single number in [0, 1)."),
    list(list(adaptive = NA), "`adaptive` must be TRUE or FALSE."),
    list(list(adaptive = c(TRUE, FALSE)), "`adaptive` must be TRUE or FALSE."),
    list(list(adaptive = 1), "`adaptive` must be TRUE or FALSE."),
    list(list(moments = NA), "`moments` must be TRUE or FALSE."),
    list(list(order = 501), paste(
      "`order` must be at most 500: the rule takes long to compute beyond, and an adaptive",
      "grid (`adaptive = TRUE`) reaches working precision at far lower orders wherever a",
      "Gauss-Hermite rule converges.")),
    list(list(order = 1e4), paste(
      "`order` must be at most 500: the rule takes long to compute beyond, and an adaptive",
      "grid (`adaptive = TRUE`) reaches working precision at far lower orders wherever a",
      "Gauss-Hermite rule converges."))
  )
  for (case in cases) {
    expect_error(do.call(call_with, c(list(base), case[[1]])), case[[2]], fixed = TRUE)
  }
  expect_error(truncated_moments(0, 1, 0, 1, matrix(1), order = 2147483648),
               "`order` must be at most 2147483647 with 1 latent dimension.", fixed = TRUE)
})

test_that("names of the bounds, or else of `mu`, are carried to the moments", {
  named <- c(a = 1, b = 2, c = 3)
  cases <- list(
    list(change = list(lower = stats::setNames(three$lower, c("a", "b", "c"))),
         names = c("a", "b", "c")),
    list(change = list(upper = stats::setNames(three$upper, c("a", "b", "c")),
                       mu = named),
         names = c("a", "b", "c")),
    list(change = list(mu = stats::setNames(three$mu, c("x", "y", "z"))),
         names = c("x", "y", "z")),
    list(change = list(lower = c(a = -Inf)), names = NULL),
    list(change = list(), names = NULL)
  )
  for (case in cases) {
    tm <- do.call(call_with, c(list(three), case$change))
    expect_identical(names(tm$mean), case$names)
    expected_dimnames <- if (!is.null(case$names)) list(case$names, case$names)
    expect_identical(dimnames(tm$cov), expected_dimnames)
  }
})

test_that("a model far from the origin keeps its moments", {
  shifted <- function(model, shift) {
    utils::modifyList(model, list(lower = model$lower + shift, upper = model$upper + shift,
                                  mu = model$mu + shift))
  }
  # the location of three shifted by 1e7 through the mean of a third factor
  through_factor <- utils::modifyList(three, list(
    lower = three$lower + 1e7, upper = three$upper + 1e7, loadings = cbind(three$loadings, 1),
    latent_mean = c(three$latent_mean, 1e7), latent_cov = rbind(cbind(three$latent_cov, 0), 0)))
  eight <- c(interval_censored(8, 8), list(latent_mean = 0, latent_cov = matrix(1)))
  # the tolerances of the moments and of the probability (NA: not compared)
  cases <- list(
    list(model = three, far = shifted(three, 1e5), shift = 1e5, moments = 1e-6, prob = 1e-9),
    list(model = three, far = shifted(three, 1e7), shift = 1e7, moments = 1e-6, prob = 1e-9),
    list(model = three, far = through_factor, shift = 1e7, moments = 1e-6, prob = NA),
    list(model = eight, far = shifted(eight, 1e7), shift = 1e7, moments = 1e-9, prob = 1e-12)
  )
  for (case in cases) {
    label <- sprintf("%d coordinates at %g", length(case$model$mu), case$shift)
    at_zero <- call_with(case$model)
    far <- call_with(case$far)
    expect_equal(far$cov, at_zero$cov, tolerance = case$moments, label = label)
    expect_lt(max(abs(far$cov - at_zero$cov)) / max(abs(at_zero$cov)), case$moments,
              label = label)
    if (is.na(case$prob)) next
    expect_equal(far$mean - case$shift, at_zero$mean, tolerance = case$moments, label = label)
    expect_equal(far$prob, at_zero$prob, tolerance = case$prob, label = label)
    expect_equal(far$log_prob, at_zero$log_prob, tolerance = case$prob, label = label)
  }
})

test_that("a rectangle of probability zero is refused only when moments are asked for", {
  message <- paste("The rectangle between `lower` and `upper` has probability zero at",
                   "working precision; its truncated moments are undefined.")
  # the plain grid cannot see a bound of 1e200, whose own probability is
  # zero even on the log scale
  args <- list(lower = 1e200, upper = Inf, mu = 0, sd = 1, loadings = matrix(1),
               adaptive = FALSE)
  alone <- do.call(truncated_moments, c(args, moments = FALSE))
  expect_identical(alone[c("prob", "log_prob")], list(prob = 0, log_prob = -Inf))
  expect_error(do.call(truncated_moments, args), message, fixed = TRUE)
})

test_that("a fixed grid that misses a rectangle of positive probability is refused", {
  missed <- paste("every point of the grid of the given `order` has probability zero,",
                  "though the rectangle's is not zero: the grid misses where it lies.",
                  "Leave `order` at its default, NULL, with `adaptive = TRUE`: that grid is",
                  "centred where the probability lies and refined to `tol`.")
  cases <- list(
    # a plain grid at sd 1e-160 against a loading of 1: every node's
    # interval lies beyond 1e154 sd, where even the log of its probability
    # underflows
    list(lower = 0.1, upper = 0.1001, sd = 1e-160, adaptive = FALSE)
  )
  for (case in cases) {
    args <- c(case, list(mu = 0, loadings = matrix(1)))
    expect_error(do.call(truncated_moments, args), missed, fixed = TRUE)
    expect_error(do.call(truncated_moments, c(args, moments = FALSE)), missed, fixed = TRUE)
  }
})

test_that("order 1, which has no coarser grid, has an unknown error and is warned of", {
  for (adaptive in c(TRUE, FALSE)) {
    method <- if (adaptive) "adaptive Gauss-Hermite" else "plain Gauss-Hermite"
    expect_warning(
      tm <- truncated_moments(-1, 1, c(0, 0.5), 0.8, matrix(0.6, 2), order = 1,
                              adaptive = adaptive),
      paste0("truncated_moments(): the ", method, " grid of order 1 has no coarser grid to ",
             "compare with, so its error is unknown (Inf): the result may have no correct ",
             "digit; leave `order` at its default, NULL, with `adaptive = TRUE`, which ",
             "refines the grid to `tol`."),
      fixed = TRUE)
    expect_identical(c(tm$error$prob, tm$error$log_prob, range(tm$error$mean)), rep(Inf, 4))
  }
})

test_that("a prune that would drop every point keeps the points of the largest weight", {
  model <- list(lower = -1, upper = 1, mu = c(0, 0.5), sd = 0.8, loadings = matrix(0.6, 2))
  cases <- list(
    # the two points of order 2 tie at the quantile 0.5: both are kept
    list(order = 2, prune = 0.5, points = 2L, unpruned = TRUE),
    # the quantile 0.99 of 20 weights is the largest, which the middle two
    # share up to rounding
    list(order = 20, prune = 0.99, points = 1:2, unpruned = FALSE)
  )
  for (case in cases) {
    label <- paste("order", case$order, "prune", case$prune)
    tm <- suppressWarnings(do.call(truncated_moments,
                                   c(model, order = case$order, prune = case$prune)))
    expect_true(tm$points %in% case$points, label = label)
    expect_gt(tm$prob, 0)
    if (case$unpruned) {
      whole <- do.call(truncated_moments, c(model, order = case$order))
      expect_identical(tm[c("prob", "mean", "cov")], whole[c("prob", "mean", "cov")])
    }
  }
})

test_that("print() shows the probability, mean and covariance", {
  tm <- truncated_moments(c(a = -Inf, b = -Inf), c(0, 0), c(0, 0), sqrt(0.5),
                          matrix(sqrt(0.5), 2), order = 20)
  lines <- capture.output(returned <- print(tm))
  expect_identical(returned, tm)
  expect_identical(lines[1:3], c(
    "Truncated moments of 2 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
    "Probability of the rectangle: 0.3333",
    ""
  ))
  expect_identical(lines[4], "Mean:")
  expect_match(lines[5], "^ +a +b *$")
  expect_match(lines[6], "^-0\\.8976 -0\\.8976 *$")
  expect_identical(lines[8], "Covariance:")
  expect_match(lines[9], "^ +a +b *$")
  expect_match(lines[10], "^a 0\\.\\d+ 0\\.\\d+$")
  expect_output(print(suppressWarnings(
    truncated_moments(0, 1, 5, 1, matrix(1), order = 1, adaptive = FALSE))),
    "^Truncated moments of 1 coordinate \\(Gauss-Hermite order 1, 1 grid point\\)\n")
})
