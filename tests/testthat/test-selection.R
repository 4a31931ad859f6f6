# Samples selected by a rectangle: the log-likelihood against mvtnorm, the
# recovery of the population, and the checks of `selection`.

# A one-factor population of six coordinates, observed only where the first
# two exceed their thresholds; the second coordinate of row 2 lost after
# the selection.
selected_sample <- function() {
  set.seed(41)
  truth <- list(mean = c(0.5, 0, -0.3, 0.2, 0, 0.4), loadings = c(0.9, 0.8, 0.7, 0.6, 0.8, 0.5),
                sd = c(0.5, 0.6, 0.7, 0.5, 0.6, 0.7))
  N <- 2500
  y <- outer(rnorm(N), truth$loadings) + matrix(rnorm(6 * N), N) * rep(truth$sd, each = N) +
    rep(truth$mean, each = N)
  colnames(y) <- paste0("y", 1:6)
  selection <- list(lower = c(0.3, 0, -Inf, -Inf, -Inf, -Inf))
  y <- y[y[, 1] > 0.3 & y[, 2] > 0, ]
  y[2, 2] <- NA
  list(y = y, selection = selection, truth = truth)
}

test_that("the log-likelihood of a selected sample is the density over the probability of the rectangle", {
  skip_if_not_installed("mvtnorm")
  d <- selected_sample()
  fit <- factor_fit(d$y, selection = d$selection)
  p <- fit$parameters
  mu <- p$mean[1, ]
  sigma <- tcrossprod(p$loadings) + diag(p$sd^2)
  rectangle <- mvtnorm::pmvnorm(c(0.3, 0), c(Inf, Inf), mu[1:2], sigma = sigma[1:2, 1:2],
                                algorithm = mvtnorm::Miwa(steps = 4096))[1]
  complete <- d$y[-2, ]
  density <- sum(mvtnorm::dmvnorm(complete, mu, sigma, log = TRUE))
  # row 2: the density of its five values times the probability that its
  # second is above 0 given them
  seen <- -2
  given <- sigma[2, seen] %*% solve(sigma[seen, seen])
  conditional_mean <- mu[2] + given %*% (d$y[2, seen] - mu[seen])
  conditional_sd <- sqrt(sigma[2, 2] - given %*% sigma[seen, 2])
  density <- density + mvtnorm::dmvnorm(d$y[2, seen], mu[seen], sigma[seen, seen], log = TRUE) +
    pnorm(0, conditional_mean, conditional_sd, lower.tail = FALSE, log.p = TRUE)
  expect_equal(fit$loglik, density - nrow(d$y) * log(rectangle), tolerance = 1e-8)
  expect_equal(fit$selection$log_prob, rep(log(rectangle), nrow(d$y)), tolerance = 1e-8)
  expect_identical(fit$selection$lower, setNames(c(0.3, 0, rep(-Inf, 4)), colnames(d$y)))
  # the lost value is imputed within the rectangle
  expect_gt(predict(fit, type = "mean")[2, 2], 0)
  expect_output(print(fit), "selected in a rectangle", fixed = TRUE)
  # the saturated and baseline models in closed form would ignore the selection
  measures <- fit_measures(fit)
  expect_true(all(is.na(measures[c("chisq", "rmsea", "cfi", "srmr", "loglik_baseline")])))
  expect_match(attr(measures, "notes"), "selected in a rectangle", fixed = TRUE, all = FALSE)
  # new rows are known to lie in the rectangle too
  new <- rbind(c(1, NA, 0, 0, 0, 0), c(0.1, 1, 0, 0, 0, 0))
  colnames(new) <- colnames(d$y)
  expect_gt(predict(fit, newdata = new[1, , drop = FALSE], type = "mean")[1, 2], 0)
  expect_error(predict(fit, newdata = new),
               "`newdata` must lie in the rectangle of the fit's `selection`: row 2, coordinate 1 lies outside the rectangle.",
               fixed = TRUE)
})

test_that("a fit with the selection recovers the population where one without it is biased", {
  d <- selected_sample()
  truth <- with(d$truth, c(mean, loadings, sd))
  fit <- factor_fit(d$y, selection = d$selection)
  z <- (coef(fit) - truth) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), qnorm(0.9995))
  ignoring <- factor_fit(d$y)
  z <- (coef(ignoring) - truth) / sqrt(diag(vcov(ignoring)))
  expect_gt(max(abs(z)), 10)
})

test_that("with regression means each row has the probability of the rectangle at its own mean", {
  set.seed(5)
  N <- 600
  x <- rep(c(-1, 0, 1), length.out = N)
  y <- outer(rnorm(N), c(0.8, 0.7, 0.6, 0.5)) + matrix(rnorm(4 * N, sd = 0.6), N) +
    outer(x, c(0.5, 0, 0, 0))
  keep <- y[, 1] > 0
  fit <- factor_fit(y[keep, ], mean = ~ x, data = data.frame(x = x[keep]),
                    selection = list(lower = c(0, -Inf, -Inf, -Inf)))
  p <- fit$parameters
  mean <- drop(cbind(1, x[keep]) %*% p$mean[, 1])
  expect_equal(fit$selection$log_prob,
               pnorm(0, mean, sqrt(p$loadings[1]^2 + p$sd[1]^2), lower.tail = FALSE,
                     log.p = TRUE), tolerance = 1e-10)
})

test_that("a selection that is not a rectangle containing the data is refused", {
  y <- matrix(c(0.5, 1, 2, 1.2, 0.8, 1.5, 0.2, 0.7, 0.9, 1.3, 1.1, 0.4, 0.9, 0.6, 1.7), 5,
              dimnames = list(NULL, c("a", "b", "c")))
  cases <- list(
    list(c(0, 1), "`selection` must be NULL or a list of `lower` and `upper`, the bounds of the rectangle that the rows were selected in."),
    list(list(lower = 0, below = 1), "`selection` must be NULL or a list of `lower` and `upper`, the bounds of the rectangle that the rows were selected in."),
    list(list(lower = c(0, 0)), "`selection$lower` must be a number or a numeric vector of 3 bounds, one per coordinate."),
    list(list(upper = c(a = 3, b = 3, d = 3)), "The names of `selection$upper` must be the names of the coordinates."),
    list(list(lower = c(0, 2, 0), upper = c(3, 2, 3)), "`selection$lower` must be below `selection$upper` in every coordinate."),
    list(list(lower = c(0, 0.3, -Inf)), "`selection` must contain the data: row 2, coordinate 2 lies outside the rectangle.")
  )
  for (case in cases) {
    expect_error(factor_fit(y, selection = case[[1]]), case[[2]], fixed = TRUE)
  }
  # a censored value whose interval meets the rectangle in one point
  expect_error(factor_fit(y, replace(y, 1, 1), selection = list(upper = 0.5)),
               "`selection` must contain the data: row 1, coordinate 1 lies outside the rectangle.",
               fixed = TRUE)
})
