test_that("without truncation the raw moments are those of the normal distribution", {
  cases <- data.frame(k = c(0, 1, 2, 3, 4), mu = c(1.5, -2, 1, 1, 0.5), sd = c(2, 0.5, 3, 2, 1.5))
  closed_form <- with(cases, c(1, mu[2], mu[3]^2 + sd[3]^2, mu[4]^3 + 3 * mu[4] * sd[4]^2,
                               mu[5]^4 + 6 * mu[5]^2 * sd[5]^2 + 3 * sd[5]^4))
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], expect_equal(univariatequadmom(k, mu, -Inf, Inf, sd), closed_form[r],
                                  tolerance = 1e-14))
  }
  expect_identical(univariatequadmom(3, 1, -Inf, Inf, 2), 13)
})

test_that("truncated moments agree with numerical integration", {
  cases <- read.table(header = TRUE, text = "
     k    mu  lower upper  sd
     1   0.5  -1     2     1.5
     2   0.5  -1     2     1.5
     4  -2    -1     Inf   2
     3   1    -Inf   0.3   0.7
     5   0     0.5   1     1
     2   3    -Inf  -1     2
     6   0    -2     2     1
     1   0     2     3     1
     3  -1    -3    -2     0.5
  ")
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], expect_equal(univariatequadmom(k, mu, lower, upper, sd),
                                  integrate_truncated_moment(k, mu, lower, upper, sd),
                                  tolerance = 1e-9, label = paste("case", r)))
  }
})

test_that("published values are reproduced", {
  expect_equal(univariatequadmom(4, -2, -1, Inf, 2), 7.0955787706794, tolerance = 1e-12)
  expect_equal(univariatequadmom(3, 1, -Inf, 0.3, 0.7), -0.0601994231511, tolerance = 1e-11)
  expect_equal(univariatequadmom(2, 0.5, -1, 2, 1.5), 0.9050314632388, tolerance = 1e-12)
  expect_equal(univariatequadmom(1, 0.5, -1, 2, 1.5), 0.5, tolerance = 1e-15)
  # a negative order gives the mean term of the expansion, without error
  expect_equal(univariatequadmom(-2, 1, -1, 1, 1), 2.44557950449, tolerance = 1e-11)
})

test_that("order 0 is exactly 1 and an infinite bound of either sign is the open end", {
  expect_identical(univariatequadmom(0, 3, -1, 0.5, 2), 1)
  expect_identical(univariatequadmom(3, 0.2, Inf, 1, 1.3), univariatequadmom(3, 0.2, -Inf, 1, 1.3))
  expect_identical(univariatequadmom(3, 0.2, -1, -Inf, 1.3), univariatequadmom(3, 0.2, -1, Inf, 1.3))
})

test_that("intervals of probability zero are refused, whatever the order", {
  msg <- messages$zero_probability
  cases <- list(c(k = 1, lower = 1, upper = 1), c(k = 0, lower = 2, upper = 2),
                c(k = 2, lower = 40, upper = 50), c(k = 1, lower = -50, upper = -40),
                c(k = 3, lower = 40, upper = Inf))
  for (case in cases) {
    expect_error(univariatequadmom(case[["k"]], 0, case[["lower"]], case[["upper"]], 1), msg,
                 fixed = TRUE)
  }
  expect_s3_class(tryCatch(univariatequadmom(1, 0, 1, 1, 1), error = identity), "error")
  # the next call works normally
  expect_equal(univariatequadmom(1, 0, 0, Inf, 1), sqrt(2 / pi), tolerance = 1e-15)
})

test_that("intervals far above the mean keep their digits", {
  tail_mean <- function(a, b) (dnorm(a) - dnorm(b)) / (pnorm(a, lower.tail = FALSE) - pnorm(b, lower.tail = FALSE))
  expect_equal(univariatequadmom(1, 0, 8, Inf, 1), tail_mean(8, Inf), tolerance = 1e-13)
  expect_equal(univariatequadmom(1, 0, 8, Inf, 1), 8.121368, tolerance = 1e-7)
  expect_equal(univariatequadmom(1, 0, 10, 11, 1), tail_mean(10, 11), tolerance = 1e-12)
  expect_equal(univariatequadmom(1, 2, 2 + 3 * 7, Inf, 3), 2 + 3 * tail_mean(7, Inf),
               tolerance = 1e-13)
  expect_equal(univariatequadmom(2, 0, 6, 7, 1), integrate_truncated_moment(2, 0, 6, 7, 1),
               tolerance = 1e-10)
  # the mirrored tail below the mean was always accurate
  expect_equal(univariatequadmom(1, 0, -11, -10, 1), -tail_mean(10, 11), tolerance = 1e-12)
})

test_that("NaN propagates without an error", {
  expect_true(is.nan(univariatequadmom(2, NaN, -1, 1, 1)))
  expect_true(is.na(univariatequadmom(1, 0, NaN, 1, 1)))
})
