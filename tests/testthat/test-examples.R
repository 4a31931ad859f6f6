test_that("the example routines give their documented values", {
  expect_identical(rcpparma_hello_world(), diag(7, 3))
  outer3 <- matrix(c(1, 2, 3, 2, 4, 6, 3, 6, 9), 3)
  expect_identical(rcpparma_outerproduct(c(1, 2, 3)), outer3)
  expect_identical(rcpparma_innerproduct(c(1, 2, 3)), 14)
  expect_identical(rcpparma_bothproducts(c(1, 2, 3)), list(outer = outer3, inner = 14))
})

test_that("integer input is read as doubles and never modified", {
  x <- 1:3
  expect_identical(rcpparma_outerproduct(x), tcrossprod(as.numeric(x)))
  expect_identical(rcpparma_innerproduct(x), 14)
  y <- c(0.5, -2, 3)
  before <- y
  rcpparma_bothproducts(y)
  expect_identical(y, before)
})

test_that("empty and long vectors", {
  expect_identical(rcpparma_outerproduct(numeric(0)), matrix(numeric(0), 0, 0))
  expect_identical(rcpparma_innerproduct(numeric(0)), 0)
  expect_identical(rcpparma_bothproducts(numeric(0)), list(outer = matrix(numeric(0), 0, 0),
                                                           inner = 0))
  x <- seq(-2, 2, length.out = 40)
  expect_equal(rcpparma_innerproduct(x), sum(x^2), tolerance = 1e-14)
  expect_true(isSymmetric(rcpparma_outerproduct(x), tol = 0))
})

test_that("an outer product beyond the 32-bit element count is refused", {
  expect_error(rcpparma_outerproduct(numeric(65536)),
               messages$size_too_large,
               fixed = TRUE)
})
