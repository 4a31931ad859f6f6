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

test_that("far in a tail, where the probability is subnormal, the moments keep their digits", {
  # the closed form divided by the subnormal probability: 36.64 and 1408
  expect_equal(univariatequadmom(1, 0, 38.4, Inf, 1), tail_moment(1, 38.4, Inf), tolerance = 1e-12)
  expect_equal(univariatequadmom(2, 0, 38.4, Inf, 1), tail_moment(2, 38.4, Inf), tolerance = 1e-12)
  expect_equal(univariatequadmom(1, 0, 38.4, Inf, 1), 38.426006464567, tolerance = 1e-12)
  expect_equal(univariatequadmom(2, 0, 38.4, Inf, 1), 1476.5586482394, tolerance = 1e-12)
})

test_that("tail intervals agree with integration of the rescaled density", {
  cases <- rbind(
    expand.grid(k = 1:4, lower = c(30, 35, 37.5, 38, 38.2, 38.4, 38.47), upper = Inf),
    data.frame(k = c(1, 2, 3, 4, 1, 2), lower = c(38, 37.9, 38.2, 37.6, 37.8, 38.1),
               upper = c(38.3, 39, 38.45, 37.7, 38.2, 38.15)))
  mirrored <- transform(cases, lower = -upper, upper = -lower)
  cases <- rbind(cases, mirrored)
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      label <- sprintf("E[X^%d] on (%g, %g)", k, lower, upper)
      value <- univariatequadmom(k, 0, lower, upper, 1)
      expect_equal(value, tail_moment(k, lower, upper), tolerance = 1e-12, label = label)
      if (k == 1) {
        expect_gte(value, lower, label = label)
        expect_lte(value, upper, label = label)
      }
    })
  }
  # location and scale
  expect_equal(univariatequadmom(1, 5, 5 + 2 * 38.3, Inf, 2), 5 + 2 * tail_moment(1, 38.3, Inf),
               tolerance = 1e-12)
  expect_equal(univariatequadmom(2, -1, -Inf, -1 - 0.5 * 38.3, 0.5),
               1 - 0.5 * 2 * tail_moment(1, -Inf, -38.3) + 0.25 * tail_moment(2, -Inf, -38.3),
               tolerance = 1e-12)
})

test_that("narrow intervals keep their digits", {
  cases <- rbind(
    expand.grid(k = 1:4, lower = c(0, 1, 3, 6, -3), width = c(1e-6, 1e-8), mu = 0, sd = 1),
    data.frame(k = c(1, 2, 1, 2, 3, 1, 2), lower = c(3.5, 3.5, 6.5, 6.5, 6.5, 0, 3),
               width = c(5e-8, 5e-8, 3e-6, 3e-6, 3e-6, 1e-12, 1e-12),
               mu = c(2, 2, -1, -1, -1, 0, 0), sd = c(0.5, 0.5, 3, 3, 3, 1, 1)))
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], {
      upper <- lower + width * sd
      label <- sprintf("E[X^%d] on (%g, %g + %g), mu %g, sd %g", k, lower, lower, width * sd, mu, sd)
      value <- univariatequadmom(k, mu, lower, upper, sd)
      expect_equal(value, interval_moments(k, lower, upper, mu, sd)$raw, tolerance = 1e-12,
                   label = label)
      if (k == 1) {
        expect_gte(value, lower, label = label)
        expect_lte(value, upper, label = label)
      }
    })
  }
  # m2 - m1^2 keeps the variance up to the last place of m2, and no further
  for (r in which(cases$k == 1)) {
    with(cases[r, ], {
      upper <- lower + width * sd
      m1 <- univariatequadmom(1, mu, lower, upper, sd)
      m2 <- univariatequadmom(2, mu, lower, upper, sd)
      expect_lte(abs(m2 - m1^2 - interval_moments(2, lower, upper, mu, sd)$var),
                 8 * .Machine$double.eps * m2)
    })
  }
  # the values the closed form gave, for the record: 7.9e-11 and -5.0e-9
  expect_equal(univariatequadmom(2, 0, 0, 1e-6, 1) - univariatequadmom(1, 0, 0, 1e-6, 1)^2,
               1e-12 / 12, tolerance = 1e-6)
  m1 <- univariatequadmom(1, 0, 6, 6 + 1e-6, 1)
  expect_lt(abs(univariatequadmom(2, 0, 6, 6 + 1e-6, 1) - m1^2 - (6 + 1e-6 - 6)^2 / 12), 3e-14)
})

test_that("the closed form is kept bit for bit up to the thresholds of the other forms", {
  # An interval of standardised midpoint c and width w counts as narrow where
  # the closed form's estimated loss passes 1000 units of rounding: (|c| +
  # 1/|c|) / w for |c| >= 1, 12 / w^3 at c = 0. The legacy values are the
  # closed form's, captured before the other forms were added, just inside
  # the threshold (side 1) and just past it (side -1), at w = w* (1 + side 1e-9).
  w_star <- function(c) if (c == 0) (12 / 1000)^(1 / 3) else (abs(c) + 1 / abs(c)) / 1000
  narrow <- read.table(header = TRUE, colClasses = c(rep("numeric", 3), "character"), text = "
      c side k legacy
      0    1 2  0x1.1dc14967a608p-8
      3    1 1  0x1.7fffe8b2c7a1fp+1
      3    1 2  0x1.1fffdefd461b4p+3
     -3    1 1 -0x1.7fffe8b2c7a1fp+1
     -3    1 2  0x1.1fffdefd461b4p+3
     37    1 1  0x1.27f79a2a4f323p+5
     37    1 2  0x1.562c967db81e1p+10
      0   -1 2  0x1.1dc149548158p-8
      3   -1 1  0x1.7fffe8b2c7a76p+1
      3   -1 2  0x1.1fffdefd461e4p+3
     -3   -1 1 -0x1.7fffe8b2c7a76p+1
     -3   -1 2  0x1.1fffdefd461e4p+3
     37   -1 1  0x1.27f79a2a500eap+5
     37   -1 2  0x1.562c967db9bebp+10
  ")
  for (r in seq_len(nrow(narrow))) {
    with(narrow[r, ], {
      w <- w_star(c) * (1 + side * 1e-9)
      lower <- c - w / 2
      upper <- c + w / 2
      value <- univariatequadmom(k, 0, lower, upper, 1)
      label <- sprintf("E[X^%d] on c = %g, w = w* (1 %+g)", k, c, side * 1e-9)
      if (side > 0) {
        expect_identical(value, as.numeric(legacy), label = label)
      } else {
        expect_false(identical(value, as.numeric(legacy)), label = label)
        reference <- if (c > 30) tail_moment(k, lower, upper) else interval_moments(k, lower, upper)$raw
        expect_equal(value, reference, tolerance = 1e-12, label = label)
      }
    })
  }
  # The tails switch where the probability becomes subnormal: 1 - Phi(a) is
  # the smallest normal double at a* = 0x1.2c27b05bf1a0bp+5 (37.5194).
  a_star <- 0x1.2c27b05bf1a0bp+5
  tails <- read.table(header = TRUE, colClasses = c(rep("numeric", 2), "character"), text = "
      side k legacy
      -1   1  0x1.2c5e325e2bfd1p+5
      -1   2  0x1.606cf44ca77b1p+10
       1   1  0x1.2c5e325e32c82p+5
       1   2  0x1.606cf44cb7823p+10
  ")
  for (r in seq_len(nrow(tails))) {
    with(tails[r, ], {
      a <- a_star + side * 1e-10
      legacy <- as.numeric(legacy)
      upper_tail <- univariatequadmom(k, 0, a, Inf, 1)
      lower_tail <- univariatequadmom(k, 0, -Inf, -a, 1)
      label <- sprintf("E[X^%d] beyond a* %+g", k, side * 1e-10)
      if (side < 0) {
        expect_identical(upper_tail, legacy, label = label)
        expect_identical(lower_tail, (-1)^k * legacy, label = label)
      } else {
        expect_false(identical(upper_tail, legacy), label = label)
        expect_equal(upper_tail, tail_moment(k, a, Inf), tolerance = 1e-12, label = label)
        expect_equal(lower_tail, (-1)^k * upper_tail, tolerance = 1e-15, label = label)
      }
    })
  }
})

test_that("the refusals of zero probability stay where the probability is zero", {
  cases <- read.table(header = TRUE, text = "
     k lower upper
     1  40    Inf
     2 -Inf  -39
     1  38.5  Inf
     1 -Inf  -38.5
     2  38.6  38.7
     1  3     3
     2  0     1e-300
  ")
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], expect_error(univariatequadmom(k, 0, lower, upper, 1),
                                  messages$zero_probability, fixed = TRUE))
  }
})

test_that("getExpect and getMeanVar take the same moments on narrow and tail intervals", {
  grid <- point_grid()
  cases <- list(c(lower = 3, upper = 3 + 1e-7), c(lower = 37.6, upper = Inf),
                c(lower = -37.7, upper = -37.6))
  for (case in cases) {
    lower <- case[["lower"]]
    upper <- case[["upper"]]
    p <- getprobab(0, 1, lower, upper, matrix(0), grid)
    moments <- getMeanVar(lower, upper, 0, 1, p, matrix(0), matrix(0), grid$weights, grid$nodes)
    m1 <- univariatequadmom(1, 0, lower, upper, 1)
    m2 <- univariatequadmom(2, 0, lower, upper, 1)
    expect_equal(moments$tmean[1, 1], m1, tolerance = 1e-13)
    expect_equal(getExpect(2, lower, upper, 0, 1, p, matrix(0), matrix(0), grid$weights,
                           grid$nodes), m2, tolerance = 1e-13)
    expect_lte(abs(moments$tvar[1, 1] - (m2 - m1^2)), 8 * .Machine$double.eps * m2)
  }
})
