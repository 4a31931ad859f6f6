# Results are built by hand, so that the methods are tested on every shape a
# result can take: with and without `log_prob`, bounds and moments.
tm_result <- function(..., mean = c(a = 0.5, b = -1.25, c = 2),
                      cov = matrix(c(1, 0.5, 0, 0.5, 2, -0.25, 0, -0.25, 0.75), 3,
                                   dimnames = list(names(mean), names(mean)))) {
  parts <- list(prob = 0.25, mean = mean, cov = cov, order = 20L, adaptive = TRUE,
                points = 20L)
  structure(utils::modifyList(parts, list(...)), class = "truncated_moments")
}

# A result of n coordinates named x1, x2, ..., with covariance entries whose
# row and column can be read off them (i + j / 1000).
large_result <- function(n, ...) {
  labels <- paste0("x", seq_len(n))
  cov <- outer(seq_len(n), seq_len(n), function(i, j) i + j / 1000)
  dimnames(cov) <- list(labels, labels)
  tm_result(mean = stats::setNames(seq_len(n) / 10, labels), cov = cov, ...)
}

printed_lines <- function(x, ...) utils::capture.output(print(x, ...))

# `code` evaluated with the console `width` set.
with_width <- function(width, code) {
  old <- options(width = width)
  on.exit(options(old))
  code
}

test_that("a small result prints in full: header, probability, mean, covariance", {
  tm <- tm_result()
  expected <- c(
    "Truncated moments of 3 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
    "Probability of the rectangle: 0.25", "", "Mean:",
    utils::capture.output(print(tm$mean, digits = 4)), "", "Covariance:",
    utils::capture.output(print(tm$cov, digits = 4)))
  expect_identical(printed_lines(tm), expected)
  expect_identical(format(tm), expected)
  utils::capture.output(shown <- withVisible(print(tm)))
  expect_identical(shown, list(value = tm, visible = FALSE))

  one <- tm_result(mean = c(a = 1), cov = matrix(2, dimnames = list("a", "a")), adaptive = FALSE,
                   points = 1L, order = 1L)
  expect_identical(format(one)[1],
                   "Truncated moments of 1 coordinate (Gauss-Hermite order 1, 1 grid point)")
  expect_identical(format(tm_result(prob = 0.123456789), digits = 3)[2],
                   "Probability of the rectangle: 0.123")
})

test_that("the probability is written from its logarithm once it leaves the normal range", {
  cases <- list(
    # e^-1000 = 5.0759588975e-435
    list(prob = 0, log_prob = -1000, line = "5.076e-435 (log -1000)"),
    list(prob = 0, log_prob = log(9.99996) - 500 * log(10), line = "1e-499 (log -1149)"),
    # a subnormal probability has lost digits that its logarithm keeps
    list(prob = exp(-740), log_prob = -740, line = "4.189e-322 (log -740)"),
    list(prob = 0, log_prob = -Inf, line = "0 (log -Inf)"),
    list(prob = 0.25, log_prob = log(0.25), line = "0.25"),
    list(prob = 1e-300, log_prob = log(1e-300), line = "1e-300")
  )
  for (case in cases) {
    tm <- tm_result(prob = case$prob, log_prob = case$log_prob)
    expect_identical(format(tm)[2], paste("Probability of the rectangle:", case$line))
  }
  expect_identical(format(tm_result(prob = 0, log_prob = -1000), digits = 2)[2],
                   "Probability of the rectangle: 5.1e-435 (log -1000)")
  # without a logarithm the probability is all there is
  expect_identical(format(tm_result(prob = 0))[2], "Probability of the rectangle: 0")
})

test_that("a result without moments prints its probability only", {
  tm <- tm_result(mean = NULL, cov = NULL, log_prob = log(0.25), lower = c(0, 0), upper = 1)
  expect_identical(printed_lines(tm), c(
    "Rectangle in 2 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
    "Probability of the rectangle: 0.25"))
})

test_that("a large result prints at most 40 lines and says what it left out", {
  big <- large_result(500, prob = 0, log_prob = -2000)
  for (width in c(40, 80, 200)) {
    lines <- with_width(width, printed_lines(big))
    expect_lte(length(lines), 40)
    expect_lte(max(nchar(lines[-(1:2)])), width)
    expect_identical(lines[1:4], c(
      "Truncated moments of 500 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
      "Probability of the rectangle: 2.577e-869 (log -2000)", "", "Mean:"))
    expect_true("# ... 490 more coordinates" %in% lines)
    # the block is the top-left corner, rows x1 to x10 and as many columns as fit
    footer <- grep("^# \\.\\.\\. 490 more rows and [0-9]+ more columns$", lines)
    expect_length(footer, 1)
    columns <- 500 - as.integer(sub(".* and ([0-9]+) more columns$", "\\1", lines[footer]))
    expect_gte(columns, 1)
    block <- with_width(width, utils::capture.output(print(big$cov[1:10, 1:columns],
                                                             digits = 4)))
    expect_identical(lines[(footer - length(block)):(footer - 1)], block)
    expect_length(block, 11)
  }
  # at width 80 the means of x1 to x10 and about eight columns fit
  lines <- with_width(80, printed_lines(big))
  mean_lines <- lines[5:(which(lines == "# ... 490 more coordinates") - 1)]
  expect_identical(mean_lines,
                   with_width(80, utils::capture.output(print(big$mean[1:10], digits = 4))))
})

test_that("`n` sets how many coordinates are shown", {
  big <- large_result(30)
  expect_true("# ... 10 more coordinates" %in% printed_lines(big, n = 20))
  expect_true("# ... 27 more coordinates" %in% printed_lines(big, n = 3))
  expect_identical(printed_lines(big, n = 30)[1:4], printed_lines(big, n = 100)[1:4])
  expect_false(any(grepl("more", printed_lines(big, n = 30))))
  expect_identical(grep("more", printed_lines(big, n = 29), value = TRUE)[1],
                   "# ... 1 more coordinate")
  expect_match(printed_lines(big, n = 29), "^# \\.\\.\\. 1 more row and [0-9]+ more columns$",
               all = FALSE)
  # up to 20 coordinates print in full, 21 do not
  expect_false(any(grepl("more", printed_lines(large_result(20)))))
  expect_true("# ... 11 more coordinates" %in% printed_lines(large_result(21)))
})

test_that("as.data.frame() has one row per coordinate, with the columns the result allows", {
  tm <- tm_result(lower = c(0, -Inf, 1), upper = c(2, 0, Inf))
  expect_identical(as.data.frame(tm), data.frame(
    coordinate = c("a", "b", "c"), lower = c(0, -Inf, 1), upper = c(2, 0, Inf),
    mean = c(0.5, -1.25, 2), sd = sqrt(c(1, 2, 0.75)), stringsAsFactors = FALSE))

  cases <- list(
    list(tm = tm_result(), columns = c("coordinate", "mean", "sd")),
    list(tm = tm_result(lower = 0, upper = Inf),
         columns = c("coordinate", "lower", "upper", "mean", "sd")),
    list(tm = tm_result(mean = NULL, cov = NULL, lower = c(u = 0, v = 1), upper = 3),
         columns = c("coordinate", "lower", "upper"))
  )
  for (case in cases) {
    expect_identical(names(as.data.frame(case$tm)), case$columns)
  }
  recycled <- as.data.frame(cases[[2]]$tm)
  expect_identical(recycled$lower, c(0, 0, 0))
  expect_identical(recycled$upper, rep(Inf, 3))
  expect_identical(as.data.frame(cases[[3]]$tm)$coordinate, c("u", "v"))

  unnamed <- tm_result(mean = c(1, 2), cov = diag(c(4, 9)))
  expect_identical(as.data.frame(unnamed)$coordinate, c("1", "2"))
  expect_identical(as.data.frame(unnamed)$sd, c(2, 3))
  # a variance that rounding made negative has standard deviation 0
  rounded <- tm_result(mean = c(1, 2), cov = diag(c(-1e-18, 9)))
  expect_identical(as.data.frame(rounded)$sd, c(0, 3))
  expect_identical(rownames(as.data.frame(tm, row.names = c("p", "q", "r"))),
                   c("p", "q", "r"))
})

test_that("summary() gives the probability, its logarithm, the grid and the table", {
  tm <- tm_result(log_prob = log(0.25), lower = c(0, -Inf, 1), upper = c(2, 0, Inf))
  s <- summary(tm)
  expect_s3_class(s, "summary.truncated_moments")
  expect_identical(s$prob, 0.25)
  expect_identical(s$log_prob, log(0.25))
  expect_identical(s[c("order", "adaptive", "points", "n")],
                   list(order = 20L, adaptive = TRUE, points = 20L, n = 3L))
  expect_identical(s$coordinates, as.data.frame(tm))
  expect_identical(printed_lines(s), c(
    "Truncated moments of 3 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
    "Probability of the rectangle: 0.25 (log -1.386)", "", "Coordinates:",
    " coordinate lower upper  mean    sd",
    "          a     0     2  0.50 1.000",
    "          b  -Inf     0 -1.25 1.414",
    "          c     1   Inf  2.00 0.866"))
  expect_null(summary(tm_result())$log_prob)
  expect_identical(printed_lines(summary(tm_result()))[2], "Probability of the rectangle: 0.25")

  without <- summary(tm_result(mean = NULL, cov = NULL, lower = c(u = 0, v = 1), upper = 3))
  expect_identical(printed_lines(without), c(
    "Rectangle in 2 coordinates (adaptive Gauss-Hermite order 20, 20 grid points)",
    "Probability of the rectangle: 0.25", "", "Coordinates:",
    " coordinate lower upper", "          u     0     3", "          v     1     3"))

  big <- summary(large_result(500, lower = -1, upper = 1))
  lines <- printed_lines(big)
  expect_lte(length(lines), 40)
  expect_identical(lines[length(lines)], "# ... 490 more coordinates")
  expect_length(printed_lines(big, n = 2), 8)
})

test_that("the methods work on a result of truncated_moments()", {
  m <- factor_model
  tm <- truncated_moments(m$lower, m$upper, m$mu, m$sd, m$loadings, m$latent_mean,
                          m$latent_cov, order = 10)
  lines <- printed_lines(tm)
  expect_identical(lines[1], "Truncated moments of 6 coordinates (adaptive Gauss-Hermite order 10, 100 grid points)")
  expect_identical(lines[4:6], c("Mean:", utils::capture.output(print(tm$mean, digits = 4))))
  table <- as.data.frame(tm)
  expect_identical(table$coordinate, names(m$mu))
  expect_identical(table$mean, unname(tm$mean))
  expect_equal(table$sd, sqrt(unname(diag(tm$cov))), tolerance = 1e-15)
  if (!is.null(tm$lower)) {
    expect_identical(table$lower, unname(m$lower))
    expect_identical(table$upper, unname(m$upper))
  }
  expect_identical(summary(tm)$coordinates, table)
})
