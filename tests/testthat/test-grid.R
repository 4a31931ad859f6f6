# The tensor rule built in R from fastGHQuad and mapped through eigen().
reference_grid <- function(n, mu, Sigma) {
  rule <- fastGHQuad::gaussHermiteData(n)
  x <- sqrt(2) * rule$x
  w <- rule$w / sqrt(pi)
  d <- length(mu)
  index <- as.matrix(expand.grid(rep(list(seq_len(n)), d)))
  e <- eigen(Sigma, symmetric = TRUE)
  A <- e$vectors %*% diag(sqrt(e$values), d)
  z <- matrix(x[index], ncol = d)
  list(nodes = sweep(z %*% t(A), 2, mu, "+"),
       weights = matrix(apply(matrix(w[index], ncol = d), 1, prod)))
}

Sigma3 <- matrix(c(2, 0.6, -0.3, 0.6, 1, 0.2, -0.3, 0.2, 0.5), 3)
mu3 <- c(1, -0.5, 2)

test_that("the grid is the tensor rule mapped through the eigen-decomposition", {
  for (case in list(list(4, mu3, Sigma3), list(3, c(0, 0), diag(2)), list(6, 0.5, matrix(4)))) {
    grid <- do.call(mgauss_hermite, c(case, 0))
    ref <- do.call(reference_grid, case)
    expect_identical(dim(grid$nodes), dim(ref$nodes))
    expect_identical(dim(grid$weights), c(nrow(ref$nodes), 1L))
    expect_equal(grid$nodes, ref$nodes, tolerance = 1e-14)
    expect_equal(grid$weights, ref$weights, tolerance = 1e-14)
    expect_identical(names(grid), c("nodes", "weights"))
  }
})

test_that("the grid integrates polynomials of degree up to 2n - 1 exactly", {
  grid <- mgauss_hermite(3, mu3, Sigma3, 0)
  w <- c(grid$weights)
  centred <- sweep(grid$nodes, 2, mu3)
  expect_equal(sum(w), 1, tolerance = 1e-14)
  expect_equal(colSums(grid$nodes * w), mu3, tolerance = 1e-14)
  expect_equal(crossprod(centred * sqrt(w)), Sigma3, tolerance = 1e-13)
  # fourth moments (Isserlis): E[X1^4] = 3 S11^2, E[X1^2 X2^2] = S11 S22 + 2 S12^2
  expect_equal(sum(w * centred[, 1]^4), 3 * Sigma3[1, 1]^2, tolerance = 1e-13)
  expect_equal(sum(w * centred[, 1]^2 * centred[, 2]^2),
               Sigma3[1, 1] * Sigma3[2, 2] + 2 * Sigma3[1, 2]^2, tolerance = 1e-13)
  # fifth-degree odd moments vanish; the two-point rule misses the fourth moment
  expect_equal(sum(w * centred[, 1]^3 * centred[, 3]^2), 0, tolerance = 1e-13)
  two <- mgauss_hermite(2, 0, matrix(1), 0)
  expect_equal(sum(two$weights * two$nodes^4), 1, tolerance = 1e-14)
})

test_that("d = 1 gives the univariate rule scaled about mu", {
  rule <- fastGHQuad::gaussHermiteData(7)
  grid <- mgauss_hermite(7, 3, matrix(4), 0)
  v <- eigen(matrix(4), symmetric = TRUE)$vectors[1, 1]
  expect_equal(c(grid$nodes), 3 + 2 * v * sqrt(2) * rule$x, tolerance = 1e-15)
  expect_equal(c(grid$weights), rule$w / sqrt(pi), tolerance = 1e-15)
  one <- mgauss_hermite(1, 3, matrix(4), 0)
  expect_equal(one, list(nodes = matrix(3), weights = matrix(1)), tolerance = 1e-15)
})

test_that("singular and indefinite covariances", {
  singular <- matrix(c(1, 1, 1, 1), 2)
  grid <- mgauss_hermite(4, c(0, 0), singular, 0)
  expect_identical(nrow(grid$nodes), 16L)
  expect_equal(grid$nodes[, 1], grid$nodes[, 2], tolerance = 1e-14)
  expect_equal(sum(grid$weights * grid$nodes[, 1]^2), 1, tolerance = 1e-14)
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  grid <- mgauss_hermite(3, c(0, 0), indefinite, 0)
  expect_true(all(is.nan(grid$nodes)))
  expect_equal(grid$weights, mgauss_hermite(3, c(0, 0), diag(2), 0)$weights, tolerance = 0)
})

test_that("pruning keeps the weights strictly above the type-5 quantile", {
  Sigma <- matrix(c(1, 0.3, 0.3, 2), 2)
  full <- mgauss_hermite(5, c(1, 2), Sigma, 0)
  w <- c(full$weights)
  sorted <- sort(w)
  # probabilities whose threshold lies strictly between two distinct weights,
  # so that rounding cannot decide which points stay
  k <- which(diff(sorted) > 1e-8 * sorted[-1])
  for (p in (k[c(1, 3, length(k) %/% 2, length(k))] - 0.2) / length(w)) {
    threshold <- quantile(w, p, type = 5, names = FALSE)
    keep <- which(w > threshold)
    pruned <- mgauss_hermite(5, c(1, 2), Sigma, p)
    expect_identical(pruned$weights, full$weights[keep, , drop = FALSE])
    expect_equal(pruned$nodes, full$nodes[keep, , drop = FALSE], tolerance = 1e-15)
  }
})

test_that("weights equal to the threshold are dropped", {
  full <- mgauss_hermite(3, c(0, 0), diag(2), 0)
  w <- c(full$weights)
  sorted <- sort(w)
  # below 0.5 / K the threshold is the smallest weight
  pruned <- mgauss_hermite(3, c(0, 0), diag(2), 1e-3)
  expect_identical(c(pruned$weights), w[w > sorted[1]])
  # at p = (k - 0.5) / K it is exactly the k-th smallest weight; take one
  # that two points share (w_a w_b and w_b w_a)
  k <- which(sorted[-1] == sorted[-length(sorted)])[1]
  expect_gte(sum(w == sorted[k]), 2)
  pruned <- mgauss_hermite(3, c(0, 0), diag(2), (k - 0.5) / 9)
  expect_identical(c(pruned$weights), w[w > sorted[k]])
  expect_identical(pruned$nodes, full$nodes[w > sorted[k], , drop = FALSE])
})

test_that("pruning probabilities outside (0, 1)", {
  full <- mgauss_hermite(3, c(0, 0), diag(2), 0)
  for (p in c(-0.5, NaN, -Inf)) {
    expect_identical(mgauss_hermite(3, c(0, 0), diag(2), p), full)
  }
  empty <- list(nodes = matrix(numeric(0), 0, 2), weights = matrix(numeric(0), 0, 1))
  for (p in c(1, 1.5, Inf, 8.5 / 9)) {
    expect_identical(mgauss_hermite(3, c(0, 0), diag(2), p), empty)
  }
  # at (K - 0.5) / K the threshold is the largest weight, read from within the
  # weights (a larger grid keeps them on the heap, where a sanitizer watches)
  expect_identical(mgauss_hermite(5, c(0, 0), diag(2), 24.5 / 25), empty)
  expect_identical(mgauss_hermite(1, 0, matrix(1), 0.1)$weights, matrix(numeric(0), 0, 1))
})

test_that("the argument checks come first, in order", {
  expect_error(mgauss_hermite(3, c(0, 0, 0), matrix(0, 2, 3), 0), messages$sigma_not_square,
               fixed = TRUE)
  expect_error(mgauss_hermite(3, c(0, 0, 0), diag(2), 0),
               messages$mu_sigma_dimensions, fixed = TRUE)
  expect_error(mgauss_hermite(0, c(0, 0, 0), diag(2), 0),
               messages$mu_sigma_dimensions, fixed = TRUE)
  for (n in c(0, -3, NA)) {
    expect_error(mgauss_hermite(n, 0, matrix(1), 0),
                 messages$order, fixed = TRUE)
  }
  expect_error(mgauss_hermite(3, numeric(0), matrix(0, 0, 0), 0), messages$col_out_of_bounds,
               fixed = TRUE)
})

test_that("grids beyond 2^32 - 1 index entries are refused before anything is built", {
  too_large <- messages$size_too_large
  for (case in list(c(n = 2, d = 28), c(n = 65536, d = 2), c(n = 3, d = 21), c(n = 100, d = 6))) {
    d <- case[["d"]]
    expect_error(mgauss_hermite(case[["n"]], numeric(d), diag(d), 0), too_large, fixed = TRUE)
  }
})

test_that("an order below 1 or a refused size never reaches fastGHQuad", {
  calls <- new.env()
  calls$n <- 0
  trace("gaussHermiteData", where = asNamespace("fastGHQuad"), print = FALSE,
        tracer = bquote(assign("n", .(calls)$n + 1, envir = .(calls))))
  on.exit(untrace("gaussHermiteData", where = asNamespace("fastGHQuad")))
  expect_error(mgauss_hermite(0, 0, matrix(1), 0))
  expect_error(mgauss_hermite(65536, c(0, 0), diag(2), 0))
  expect_identical(calls$n, 0)
  mgauss_hermite(2, 0, matrix(1), 0)
  expect_identical(calls$n, 1)
})

test_that("an error inside the call into R continues unchanged, and the next call works", {
  bad <- matrix(c(1, NA, NA, 1), 2)
  expected <- error_message(eigen(bad, symmetric = TRUE))
  for (i in 1:2) {
    expect_identical(error_message(mgauss_hermite(3, c(0, 0), bad, 0)), expected)
    expect_identical(nrow(mgauss_hermite(3, c(0, 0), diag(2), 0)$nodes), 9L)
  }
})

test_that("orders above 1000 are refused before fastGHQuad, whose rule would crash or take minutes", {
  calls <- new.env()
  calls$n <- 0
  # A traced call stops at once: reaching fastGHQuad is all that is asked.
  suppressMessages(trace("gaussHermiteData", where = asNamespace("fastGHQuad"), print = FALSE,
                         tracer = bquote({
                           assign("n", .(calls)$n + 1, envir = .(calls))
                           stop("fastGHQuad reached")
                         })))
  on.exit(suppressMessages(untrace("gaussHermiteData", where = asNamespace("fastGHQuad"))))
  too_high <- paste("The order `n` must be at most 1000: the time to build the univariate",
                    "rule grows as n^3, and it cannot be interrupted.")
  cases <- list(list(1001, 0, matrix(1)), list(1e4, 0, matrix(1)), list(1e5, 0, matrix(1)),
                list(3e5, 0, matrix(1)), list(1e6, 0, matrix(1)), list(2000, c(0, 0), diag(2)),
                list(1e4, numeric(0), matrix(0, 0, 0)), list(.Machine$integer.max, 0, matrix(1)))
  for (case in cases) {
    expect_error(do.call(mgauss_hermite, c(case, 0)), too_high, fixed = TRUE)
  }
  expect_identical(calls$n, 0)
  expect_error(mgauss_hermite(1000, 0, matrix(1), 0), "fastGHQuad reached", fixed = TRUE)
  expect_identical(calls$n, 1)
  # the earlier checks keep their precedence
  expect_error(mgauss_hermite(1e6, c(0, 0), diag(3), 0),
               messages$mu_sigma_dimensions, fixed = TRUE)
  expect_error(mgauss_hermite(2000, numeric(3), diag(3), 0),
               messages$size_too_large,
               fixed = TRUE)
})

test_that("a refused order leaves the session working", {
  for (n in c(1e4, 1e5, 1e6)) {
    expect_error(mgauss_hermite(n, 0, matrix(1), 0), "must be at most 1000", fixed = TRUE)
    expect_equal(sum(mgauss_hermite(5, 0, matrix(1), 0)$weights), 1, tolerance = 1e-14)
  }
})
