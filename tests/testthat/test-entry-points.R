test_that("conversion errors carry Rcpp's messages", {
  grid <- point_grid()
  cases <- list(
    list(quote(univariatequadmom(c(1, 2), 0, -1, 1, 1)), not_single_value(2)),
    list(quote(univariatequadmom(1, numeric(0), -1, 1, 1)), not_single_value(0)),
    list(quote(univariatequadmom("1", 0, -1, 1, 1)),
         not_compatible("character", "integer")),
    list(quote(univariatequadmom(1, "0", -1, 1, 1)),
         not_compatible("character", "double")),
    list(quote(getprobab("0", 1, -1, 1, matrix(0), grid)),
         not_compatible("character", "double")),
    list(quote(getprobab(NULL, 1, -1, 1, matrix(0), grid)),
         not_compatible("NULL", "double")),
    list(quote(getprobab(0, 1, -1, 1, 0, grid)), messages$not_a_matrix),
    list(quote(getprobab(0, 1, -1, 1, matrix(0), list(weights = 1, nodes = 0))), messages$not_a_matrix),
    list(quote(mgauss_hermite(3, 0, 1, 0)), messages$not_a_matrix),
    # as.list's own error travels unchanged
    list(quote(getprobab(0, 1, -1, 1, matrix(0), new("externalptr"))),
         error_message(as.list(new("externalptr")))),
    list(quote(getExpect(1, -1, 1, 0, 1, 1, matrix(0), 0, 1, matrix(0))), messages$not_a_matrix)
  )
  for (case in cases) {
    expect_identical(error_message(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("errors are R error conditions", {
  cond <- tryCatch(univariatequadmom(1, 0, 1, 1, 1), error = identity)
  expect_identical(tail(class(cond), 2), c("error", "condition"))
  cond <- tryCatch(getprobab(1:2, 1, -1, 1, matrix(0), point_grid()), error = identity)
  expect_identical(tail(class(cond), 2), c("error", "condition"))
})

test_that("integers, logicals and matrices are coerced where numbers are expected", {
  expect_identical(univariatequadmom(2L, 0L, -Inf, Inf, 1L), 1)
  expect_identical(univariatequadmom(TRUE, FALSE, -Inf, Inf, TRUE), 0)
  expect_identical(univariatequadmom(2.9, 0, -Inf, Inf, 2), 4) # the order is truncated
  grid <- list(nodes = matrix(0L), weights = 1L)
  expect_identical(getprobab(0L, 1L, -Inf, 0L, matrix(0L), grid), 0.5)
  # a matrix where a vector is expected is read column by column
  expect_identical(getprobab(matrix(0, 1, 1), matrix(1), matrix(-Inf), matrix(0), matrix(0), grid),
                   0.5)
})

test_that("a non-list grid is converted with as.list", {
  grid <- pairlist(weights = 1, nodes = matrix(0))
  expect_identical(getprobab(0, 1, -Inf, 0, matrix(0), grid), 0.5)
})

test_that("a failed call leaves the next one working", {
  for (i in 1:3) {
    expect_error(univariatequadmom(1, 0, 2, 2, 1), messages$zero_probability, fixed = TRUE)
    expect_error(getprobab(1:2, 1, -1, 1, matrix(0), point_grid()), messages$row_out_of_bounds,
                 fixed = TRUE)
    expect_identical(univariatequadmom(0, 0, 1, 2, 1), 1)
    expect_identical(getprobab(0, 1, -Inf, 0, matrix(0), point_grid()), 0.5)
  }
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call("_quadmom_rcpparma_hello_world", 1, PACKAGE = "quadmom"),
               "Incorrect number of arguments (1), expecting 0", fixed = TRUE)
  expect_error(.Call("_quadmom_univariatequadmom", 1, 0, PACKAGE = "quadmom"),
               "Incorrect number of arguments (2), expecting 5", fixed = TRUE)
})

test_that("arguments are copied: the caller's objects are never modified", {
  mu <- c(0, 0)
  Sigma <- diag(2)
  grid <- mgauss_hermite(3, mu, Sigma, 0)
  before <- list(mu, Sigma, grid)
  getMeanVar(c(-1, -1), c(1, 1), mu, c(1, 1), 0.3, diag(2), matrix(0), grid$weights, grid$nodes)
  expect_identical(list(mu, Sigma, grid), before)
})
