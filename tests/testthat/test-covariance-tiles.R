# The covariance is formed from its factor, updated by rank-k scatters and
# compared between grids a tile of 64 x 64 at a time; the sizes below cross
# tile boundaries (and leave partial tiles) on both the factor path (few
# points against the coordinates) and the formed scatter (many points).

# A model whose coordinates all differ, and the same rectangle's truncated
# mean and covariance summed in plain R over the adaptive grid of `order`:
# by the law of total covariance, from each point's truncated normal
# conditional means and variances.
tile_case <- function(n, q, seed = 3) {
  set.seed(seed)
  m <- list(mu = runif(n, -0.5, 0.5), sd = runif(n, 0.5, 1.5),
            loadings = matrix(runif(n * q, 0.3, 0.9), n, q), latent_mean = rep(0.2, q),
            latent_cov = if (q == 1) matrix(1.3) else matrix(c(1.3, 0.4, 0.4, 0.9), 2))
  kind <- seq_len(n) %% 3
  m$lower <- ifelse(kind == 1, -Inf, m$mu - runif(n, 0.5, 1.5))
  m$upper <- ifelse(kind == 0, Inf, m$mu + runif(n, 0.5, 1.5))
  m
}

grid_covariance <- function(m, order) {
  g <- adaptive_grid(order, m$lower, m$upper, m$mu, m$sd, m$loadings, m$latent_mean,
                     m$latent_cov)
  location <- m$mu + m$loadings %*% t(g$nodes)
  a <- (m$lower - location) / m$sd
  b <- (m$upper - location) / m$sd
  p <- pnorm(b) - pnorm(a)
  da <- ifelse(is.finite(a), dnorm(a), 0)
  db <- ifelse(is.finite(b), dnorm(b), 0)
  ada <- ifelse(is.finite(a), a * da, 0)
  bdb <- ifelse(is.finite(b), b * db, 0)
  ratio <- (da - db) / p
  means <- location + m$sd * ratio
  variances <- m$sd^2 * (1 + (ada - bdb) / p - ratio^2)
  w <- drop(g$weights) * exp(colSums(log(p)))
  w <- w / sum(w)
  mean <- drop(means %*% w)
  deviations <- means - mean
  list(mean = mean, cov = deviations %*% (w * t(deviations)) + diag(drop(variances %*% w)))
}

test_that("the covariance matches a plain sum over the grid across tile boundaries", {
  # n x factors: the factor path (points at most a quarter of n) at 100
  # and 200 with one factor; the formed scatter at 65 and 130 with two; at
  # 5, 32 and 33 the scatter summed point by point up to 32 moments, and by
  # tiles from 33
  cases <- data.frame(n = c(100L, 200L, 65L, 130L, 5L, 32L, 33L),
                      q = c(1L, 1L, 2L, 2L, 1L, 2L, 2L))
  for (r in seq_len(nrow(cases))) {
    m <- tile_case(cases$n[r], cases$q[r])
    tm <- call_with(m, order = 20)
    ref <- grid_covariance(m, 20)
    label <- sprintf("n = %d, %d factor(s)", cases$n[r], cases$q[r])
    expect_equal(tm$mean, ref$mean, tolerance = 1e-10, label = label)
    expect_equal(tm$cov, ref$cov, tolerance = 1e-10, label = label)
    expect_identical(tm$cov, t(tm$cov), label = label)
  }
})

test_that("the covariance's error covers the difference between the two grids, element by element", {
  # one bound in units of the truncated sds, at least the largest scaled
  # difference from the grid of half the order; small sds keep the grids
  # apart by more than rounding
  for (q in 1:2) {
    m <- tile_case(150, q)
    m$sd <- m$sd / 4
    tm <- call_with(m, order = 20)
    coarse <- grid_covariance(m, 10)$cov
    scale <- sqrt(diag(tm$cov))
    bound <- tm$error$cov / outer(scale, scale)
    expect_equal(bound, matrix(bound[1, 1], 150, 150), tolerance = 1e-12)
    difference <- max(abs(tm$cov - coarse) / outer(scale, scale))
    expect_gt(difference, 1e-12)
    expect_gte(bound[1, 1], difference * (1 - 1e-8))
  }
})

test_that("the covariance's error is a numeric matrix whose elements need no memory of it", {
  m <- tile_case(70, 1)
  names(m$mu) <- sprintf("x%d", 1:70)
  tm <- call_with(m, order = 20)
  e <- tm$error$cov
  scale <- sqrt(diag(tm$cov))
  expect_identical(dim(e), c(70L, 70L))
  expect_identical(dimnames(e), list(names(m$mu), names(m$mu)))
  expect_true(is.double(e) && is.matrix(e))
  expect_equal(e[3, 5], e[5, 3])
  expect_equal(max(e), max(as.vector(e) + 0))
  # a copy written to leaves the original as it was
  f <- e
  f[1, 1] <- -1
  expect_gt(e[1, 1], 0)
  expect_identical(unserialize(serialize(e, NULL)), e)
})

test_that("the covariance, its error and the probability are the same to the last bit on any number of threads", {
  # large enough that the tiles are shared out: the factor path with one
  # factor, the formed scatter's rank-k updates with two (900 points);
  # partial tiles at the edges
  for (q in 1:2) {
    m <- tile_case(530, q)
    order <- if (q == 2) 30 else NULL
    one <- call_with(m, threads = 1, order = order)
    two <- call_with(m, threads = 2, order = order)
    expect_identical(two$points, if (q == 2) 900L else 20L)
    expect_identical(two$cov, one$cov, label = sprintf("%d factor(s)", q))
    expect_identical(two$error$cov + 0, one$error$cov + 0)
    expect_identical(two[c("log_prob", "mean", "points")], one[c("log_prob", "mean", "points")])
  }
})

test_that("truncated_moments() checks `threads`", {
  m <- tile_case(5, 1)
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(call_with(m, threads = bad), "`threads` must be a whole number of at least 1.",
                 fixed = TRUE)
  }
})
