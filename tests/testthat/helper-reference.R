# Reference values computed independently of the package: closed forms and
# numerical integration with stats::integrate.

# E[X^k | lower < X < upper] for X ~ N(mu, sd^2), by integration.
integrate_truncated_moment <- function(k, mu, lower, upper, sd) {
  dens <- function(x) dnorm(x, mu, sd)
  mass <- integrate(dens, lower, upper, rel.tol = 1e-13, abs.tol = 0)$value
  integrate(function(x) x^k * dens(x), lower, upper, rel.tol = 1e-13, abs.tol = 0)$value / mass
}

# Partial moments E[X^p 1{lower < X < upper}], p = 0, 1, 2, of X ~ N(m, s^2),
# in closed form; vectorised over m.
partial_moments <- function(m, s, lower, upper) {
  a <- (lower - m) / s
  b <- (upper - m) / s
  da <- dnorm(a)
  db <- dnorm(b)
  ada <- ifelse(is.finite(a), a * da, 0)
  bdb <- ifelse(is.finite(b), b * db, 0)
  p0 <- pnorm(b) - pnorm(a)
  list(p0 = p0,
       p1 = m * p0 + s * (da - db),
       p2 = (m^2 + s^2) * p0 + 2 * m * s * (da - db) + s^2 * (ada - bdb))
}

# Probability, truncated mean and covariance of the one-factor model
# X_i = mu_i + loading_i f + sd_i e_i, f ~ N(m, s^2), integrated over the
# standardised factor.
integrate_one_factor <- function(lower, upper, mu, sd, loading, m = 0, s = 1) {
  n <- length(mu)
  at <- function(f, i) partial_moments(mu[i] + loading[i] * f, sd[i], lower[i], upper[i])
  integrand <- function(powers) {
    function(z) {
      out <- dnorm(z)
      for (i in seq_len(n)) out <- out * at(m + s * z, i)[[powers[i] + 1]]
      out
    }
  }
  # beyond 12 the standard normal density has mass below 1e-32
  expect <- function(powers) {
    integrate(integrand(powers), -12, 12, rel.tol = 1e-11, abs.tol = 1e-14,
              subdivisions = 1000L)$value
  }
  prob <- expect(rep(0, n))
  second <- matrix(0, n, n)
  mean <- numeric(n)
  for (i in seq_len(n)) {
    p <- rep(0, n)
    p[i] <- 1
    mean[i] <- expect(p) / prob
    p[i] <- 2
    second[i, i] <- expect(p) / prob
    for (k in seq_len(n)[-seq_len(i)]) {
      p <- rep(0, n)
      p[c(i, k)] <- 1
      second[i, k] <- second[k, i] <- expect(p) / prob
    }
  }
  list(prob = prob, mean = mean, cov = second - tcrossprod(mean))
}

# The first and second moments assembled from one getExpect() call per
# moment, in the order a moment-by-moment computation takes them.
assemble_mean_var <- function(lower, upper, mu, sd, prob, loadings, weights, nodes) {
  n <- length(mu)
  expect <- function(powers) {
    getExpect(powers, lower, upper, mu, sd, prob, loadings, matrix(0), weights, nodes)
  }
  tmean <- matrix(0, n, 1)
  tvar <- matrix(0, n, n)
  for (i in seq_len(n)) {
    p <- rep(0, n)
    p[i] <- 2
    tvar[i, i] <- expect(p)
    p[i] <- 1
    tmean[i] <- expect(p)
    for (k in seq_len(n)[-seq_len(i)]) {
      p[k] <- 1
      tvar[i, k] <- tvar[k, i] <- expect(p)
      p[k] <- 0
    }
  }
  list(tmean = tmean, tvar = tvar - tmean %*% t(tmean))
}

# A one-point grid at the origin: the model reduces to independent normals.
point_grid <- function(q = 1) list(nodes = matrix(0, 1, q), weights = 1)

error_message <- function(expr) conditionMessage(tryCatch(expr, error = identity))

# Probability of the rectangle under a two-factor model, f ~ N(m, S), by
# nested integration over the standardised factors z (f = m + chol(S)' z).
integrate_two_factors <- function(lower, upper, mu, sd, loadings, m, S) {
  root <- t(chol(S))
  given <- function(z1, z2) {
    f <- m + root %*% rbind(z1, z2)
    shift <- mu + loadings %*% f
    apply(pnorm((upper - shift) / sd) - pnorm((lower - shift) / sd), 2, prod)
  }
  # the integrands fall below 1e-19 of the probability beyond 12
  inner <- function(z1) {
    vapply(z1, function(x) {
      integrate(function(z2) dnorm(x) * dnorm(z2) * given(x, z2), -12, 12,
                rel.tol = 1e-12, abs.tol = 1e-19, subdivisions = 1000L)$value
    }, numeric(1))
  }
  integrate(inner, -12, 12, rel.tol = 1e-12, abs.tol = 1e-19, subdivisions = 1000L)$value
}

# Given the factors at the columns of F (q x K), the log-probability of the
# rectangle (K values) and each coordinate's truncated mean and variance
# (n x K), on the log scale throughout: intervals above the mean are mirrored
# to the lower tail, where pnorm(log.p = TRUE) keeps its digits.
conditional_pieces <- function(F, lower, upper, mu, sd, loadings) {
  centre <- mu + loadings %*% F
  a <- (lower - centre) / sd
  b <- (upper - centre) / sd
  above <- a > 0
  lo <- ifelse(above, -b, a)
  hi <- ifelse(above, -a, b)
  log_hi <- pnorm(hi, log.p = TRUE)
  log_p <- log_hi + log1p(-exp(pnorm(lo, log.p = TRUE) - log_hi))
  ratio_a <- exp(dnorm(a, log = TRUE) - log_p)
  ratio_b <- exp(dnorm(b, log = TRUE) - log_p)
  shift <- ratio_a - ratio_b
  term_a <- ifelse(is.finite(a), a * ratio_a, 0)
  term_b <- ifelse(is.finite(b), b * ratio_b, 0)
  list(log_p = colSums(log_p), mean = centre + sd * shift,
       var = sd^2 * (1 + term_a - term_b - shift^2))
}

# log P, and the truncated means and covariance of the coordinates `which`,
# of a model with q = 1 or 2 factors f = m + t(chol(S)) z, z ~ N(0, I), by
# (nested) integration over z of the integrand divided by its maximum, so
# that rectangles whose probability underflows keep their digits. Each
# coordinate's moments given z are closed-form; the law of total covariance
# combines them. `breaks(k, fixed)` gives points where the integral over z_k,
# the first k - 1 coordinates fixed, is split: where the integrand has sharp
# edges that a single adaptive rule could step over; `min_width` is the least
# width of the integrand taken for its range.
integrate_log_scale <- function(lower, upper, mu, sd, loadings, m = rep(0, ncol(loadings)),
                                S = diag(ncol(loadings)), which = seq_along(mu),
                                breaks = function(k, fixed) numeric(0), min_width = 0) {
  q <- ncol(loadings)
  root <- t(chol(S))
  pieces <- function(Z) conditional_pieces(m + root %*% Z, lower, upper, mu, sd, loadings)
  log_integrand <- function(Z) colSums(dnorm(Z, log = TRUE)) + pieces(Z)$log_p
  # the integrand is log-concave: its mode, and its width there, bound the range
  mode <- optim(rep(0, q), function(z) log_integrand(matrix(z)), method = "BFGS",
                control = list(fnscale = -1, reltol = 1e-14))$par
  top <- log_integrand(matrix(mode))
  h <- 1e-4
  width <- vapply(seq_len(q), function(k) {
    e <- replace(numeric(q), k, h)
    second <- log_integrand(matrix(mode + e)) - 2 * top + log_integrand(matrix(mode - e))
    1 / sqrt(-second / h^2)
  }, numeric(1))
  # the curvature at a sharp edge overstates the decay, which is at least that
  # of exp(-|z - mode|^2 / 2): there `min_width = 1` reaches far enough
  lower_z <- mode - 16 * pmax(width, min_width)
  upper_z <- mode + 16 * pmax(width, min_width)
  # f maps the pieces at K points to K values
  integral <- function(f) {
    nest <- function(k, fixed) {
      inner <- function(x) {
        if (k < q) return(vapply(x, function(v) nest(k + 1, c(fixed, v)), numeric(1)))
        Z <- rbind(matrix(fixed, length(fixed), length(x)), x)
        exp(log_integrand(Z) - top) * f(pieces(Z))
      }
      cuts <- breaks(k, fixed)
      cuts <- sort(c(lower_z[k], cuts[cuts > lower_z[k] & cuts < upper_z[k]], upper_z[k]))
      sum(vapply(seq_len(length(cuts) - 1), function(j) {
        # a piece may reach rounding before 1e-12: its value is then kept
        integrate(inner, cuts[j], cuts[j + 1], rel.tol = 1e-12, abs.tol = 0,
                  subdivisions = 1000L, stop.on.error = length(cuts) == 2)$value
      }, numeric(1)))
    }
    nest(1, numeric(0))
  }
  total <- integral(function(p) 1)
  mean <- vapply(which, function(i) integral(function(p) p$mean[i, ]) / total, numeric(1))
  cov <- matrix(0, length(which), length(which))
  for (j in seq_along(which)) {
    for (k in seq_len(j)) {
      i1 <- which[j]
      i2 <- which[k]
      cov[j, k] <- cov[k, j] <- integral(function(p) {
        (p$mean[i1, ] - mean[j]) * (p$mean[i2, ] - mean[k]) + (i1 == i2) * p$var[i1, ]
      }) / total
    }
  }
  list(log_prob = top + log(total), mean = mean, cov = cov)
}

# ---- models of the accuracy tests (also run by bench/accuracy.R) -------------

# Where a coordinate's conditional mean crosses one of its bounds, for f = z
# (latent_mean 0, latent_cov I): the crossings in the last factor given the
# first, and for two factors the corners where two crossing lines meet.
edge_breaks <- function(lower, upper, mu, loadings) {
  lines <- rbind(cbind(loadings, lower - mu), cbind(loadings, upper - mu))
  lines <- lines[is.finite(lines[, ncol(lines)]), , drop = FALSE]
  q <- ncol(loadings)
  function(k, fixed) {
    if (k == q) {
      rest <- lines[, q + 1] - lines[, seq_len(k - 1), drop = FALSE] %*% fixed
      return(as.vector(rest / lines[, q]))
    }
    corners <- combn(nrow(lines), 2, function(pair) {
      tryCatch(solve(lines[pair, 1:2], lines[pair, 3])[1], error = function(e) NA)
    })
    corners[is.finite(corners)]
  }
}

accuracy_model <- function(ratio, lower, upper, n, q) {
  mu <- c(0, 0.3, -0.2, seq(-0.5, 0.4, length.out = n))[seq_len(n)]
  loadings <- matrix(1, n, q)
  if (q == 2) loadings[, 2] <- seq(-0.8, 0.6, length.out = n)
  list(lower = rep_len(lower, n), upper = rep_len(upper, n), mu = mu,
       sd = ratio * sqrt(rowSums(loadings^2)), loadings = loadings)
}

# Only the first three coordinates' moments are integrated (the first one's
# with two factors): each costs nested integrals. `extra_breaks` split every
# integral further.
reference_moments <- function(model, extra_breaks = numeric(0)) {
  which <- seq_len(if (ncol(model$loadings) == 2) 1 else min(3, length(model$mu)))
  edges <- with(model, edge_breaks(lower, upper, mu, loadings))
  with(model, integrate_log_scale(lower, upper, mu, sd, loadings, which = which,
                                  breaks = function(k, fixed) c(edges(k, fixed), extra_breaks),
                                  min_width = 1))
}

# The true errors in the units of `tol`, and the estimated ones.
true_and_estimated <- function(tm, ref) {
  which <- seq_along(ref$mean)
  tm$mean <- tm$mean[which]
  tm$cov <- tm$cov[which, which, drop = FALSE]
  tm$error$mean <- tm$error$mean[which]
  tm$error$cov <- tm$error$cov[which, which, drop = FALSE]
  scale <- sqrt(diag(ref$cov))
  list(true = c(prob = abs(expm1(tm$log_prob - ref$log_prob)),
                mean = max(abs(tm$mean - ref$mean) / scale),
                cov = max(abs(tm$cov - ref$cov) / outer(scale, scale))),
       estimated = c(prob = tm$error$prob / tm$prob,
                     mean = max(tm$error$mean / scale),
                     cov = max(tm$error$cov / outer(scale, scale))),
       absolute = list(prob = abs(tm$prob - exp(ref$log_prob)),
                       log_prob = abs(tm$log_prob - ref$log_prob),
                       mean = abs(tm$mean - ref$mean), cov = abs(tm$cov - ref$cov)),
       bound = tm$error)
}

# The rectangles of the accuracy cases: bounded, the positive half-line, a tail
# and a mixed one (each kind of bound among the coordinates).
boxes <- list(c(-1, 1), c(0, Inf), c(1.5, Inf), list(c(-Inf, -1, -0.5), c(1, 0.5, Inf)))

box_bounds <- function(box, n) {
  b <- boxes[[box]]
  if (is.list(b)) list(lower = rep_len(b[[1]], n), upper = rep_len(b[[2]], n))
  else list(lower = b[1], upper = b[2])
}

# The models of test-accuracy.R, by sd / loading ratio, box (an index into
# `boxes`), n and q: every ratio and box with three coordinates and one
# factor, a few with ten, one strongly loaded two-factor case (its nested
# reference integrals take tens of seconds each; bench/accuracy.R runs more),
# fifty coordinates on half-lines, and ten moderately loaded coordinates in
# the mixed box, whose errors at order 20 fall more slowly than
# geometrically in the order. Their reference_moments() are stored
# in fixtures/accuracy-references.csv by fixtures/make-accuracy-references.R.
accuracy_cases <- local({
  cases <- expand.grid(ratio = c(1, 0.3, 0.1, 0.03, 0.01), box = 1:4, n = c(3, 10), q = 1:2)
  keep <- with(cases, (q == 1 & n == 3) |
                       (q == 1 & ratio %in% c(1, 0.1, 0.01) & box %in% c(1, 4)) |
                       (ratio == 0.1 & box == 1 & n == 3))
  rbind(cases[keep, ], data.frame(ratio = c(1, 0.3), box = c(2, 4), n = c(50, 10), q = 1))
})

# The model of an accuracy case, which carries its case along.
box_model <- function(ratio, box, n, q) {
  b <- box_bounds(box, n)
  c(accuracy_model(ratio, b$lower, b$upper, n, q),
    list(case = c(ratio = ratio, box = box, n = n, q = q)))
}

# The stored reference_moments() of a model of box_model().
stored_reference <- function(model) {
  all <- utils::read.csv(test_path("fixtures", "accuracy-references.csv"))
  key <- model$case
  rows <- all[all$ratio == key[["ratio"]] & all$box == key[["box"]] & all$n == key[["n"]] &
                all$q == key[["q"]], ]
  if (nrow(rows) == 0) {
    stop("no stored reference for ", paste(names(key), key, collapse = " "),
         "; add it to `accuracy_cases` and run fixtures/make-accuracy-references.R")
  }
  mean <- rows[rows$element == "mean", ]
  cov <- rows[rows$element == "cov", ]
  list(log_prob = rows$value[rows$element == "log_prob"],
       mean = mean$value[order(mean$i)],
       cov = matrix(cov$value[order(cov$j, cov$i)], nrow(mean)))
}

# Gauss-Legendre nodes and weights on [-1, 1], from the eigenvalues of the
# Jacobi matrix (Golub-Welsch).
gauss_legendre <- function(n) {
  i <- seq_len(n - 1)
  jacobi <- matrix(0, n, n)
  jacobi[cbind(i, i + 1)] <- jacobi[cbind(i + 1, i)] <- i / sqrt(4 * i^2 - 1)
  e <- eigen(jacobi, symmetric = TRUE)
  list(nodes = e$values, weights = 2 * e$vectors[1, ]^2)
}

# E[X^k] and the variance of X ~ N(mu, sd^2) truncated to a short finite
# interval, by a 12-point Gauss-Legendre rule in y = x - m (m the midpoint)
# against the density divided by its value at m, exp(-y (2 (m - mu) + y) /
# (2 sd^2)): exact to rounding while the log-density changes by a few units at
# most over the interval. The variance is centred at m.
interval_moments <- function(k, lower, upper, mu = 0, sd = 1) {
  rule <- gauss_legendre(12)
  h <- (upper - lower) / 2
  m <- lower + h
  y <- h * rule$nodes
  w <- rule$weights * exp(-y * (2 * (m - mu) + y) / (2 * sd^2))
  shift <- sum(w * y) / sum(w)
  list(raw = sum(w * (m + y)^k) / sum(w), var = sum(w * y^2) / sum(w) - shift^2)
}

# E[X^k | a < X < b] for X ~ N(0, 1) on an interval in a tail (0 < a, or
# b < 0 by symmetry), by integrating (a + y)^k exp(-(a y + y^2 / 2)), the
# density over its value at a, over y; an open end is cut where the integrand
# has fallen by e^-50.
tail_moment <- function(k, a, b) {
  if (b <= 0) return((-1)^k * tail_moment(k, -b, -a))
  top <- min(b - a, 50 / a)
  integrand <- function(p) function(y) (a + y)^p * exp(-(a * y + y^2 / 2))
  integral <- function(p) integrate(integrand(p), 0, top, rel.tol = 1e-13, abs.tol = 0)$value
  integral(k) / integral(0)
}

# ---- strongly loaded likelihood rows -----------------------------------------

# Two rows of six binary (probit-type) coordinates, each censored to one side
# of 0, under q = 1 or 2 factors with sd / loading `ratio`; the coordinates'
# locations and second loadings differ.
binary_rows <- function(ratio, q) {
  n <- 6
  loadings <- matrix(1, n, q)
  if (q == 2) loadings[, 2] <- seq(-0.8, 0.6, length.out = n)
  above <- rbind(c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE),
                 c(FALSE, TRUE, FALSE, FALSE, TRUE, FALSE))
  list(lower = ifelse(above, 0, -Inf), upper = ifelse(above, Inf, 0),
       mu = seq(-0.4, 0.5, length.out = n), sd = ratio * sqrt(rowSums(loadings^2)),
       loadings = loadings)
}

# The log-likelihood of each row of `model` by nested integration split at
# the edges of the integrand.
integrate_rows_at_edges <- function(model) {
  with(model, vapply(seq_len(nrow(lower)), function(j) {
    integrate_log_scale(lower[j, ], upper[j, ], mu, sd, loadings, which = integer(0),
                        breaks = edge_breaks(lower[j, ], upper[j, ], mu, loadings),
                        min_width = 1)$log_prob
  }, numeric(1)))
}

# One factor, rows mixing exact values and censoring: the log of the integral
# over z of the exact coordinates' densities times the censored ones'
# probabilities, taken on the log scale and split at the peak the exact
# values make and at the censored bounds' crossings. The exact values make
# the log-integrand at least 1 / width^2-strongly concave, so that it is
# negligible beyond 12 widths of its mode.
integrate_mixed_rows <- function(model) {
  with(model, vapply(seq_len(nrow(lower)), function(j) {
    exact <- lower[j, ] == upper[j, ]
    g <- function(z) vapply(z, function(x) {
      m <- mu + loadings[, 1] * x
      a <- (lower[j, !exact] - m[!exact]) / sd[!exact]
      b <- (upper[j, !exact] - m[!exact]) / sd[!exact]
      # intervals above the mean mirrored to the lower tail, which keeps its
      # digits on the log scale
      above <- a > 0
      lo <- ifelse(above, -b, a)
      hi <- ifelse(above, -a, b)
      log_hi <- pnorm(hi, log.p = TRUE)
      dnorm(x, log = TRUE) + sum(dnorm(lower[j, exact], m[exact], sd[exact], log = TRUE)) +
        sum(log_hi + log1p(-exp(pnorm(lo, log.p = TRUE) - log_hi)))
    }, numeric(1))
    mode <- optimize(g, c(-10, 10), maximum = TRUE, tol = 1e-12)$maximum
    top <- g(mode)
    width <- 1 / sqrt(sum(loadings[exact, 1]^2 / sd[exact]^2) + 1)
    bounds <- c(lower[j, !exact], upper[j, !exact])
    crossings <- (bounds - mu[!exact]) / loadings[!exact, 1]
    range <- mode + c(-12, 12) * width
    crossings <- crossings[is.finite(crossings) & crossings > range[1] & crossings < range[2]]
    cuts <- sort(unique(c(mode + c(-12, -6, -3, -1, 0, 1, 3, 6, 12) * width, crossings)))
    pieces <- vapply(seq_len(length(cuts) - 1), function(k) {
      integrate(function(z) exp(g(z) - top), cuts[k], cuts[k + 1], rel.tol = 1e-12,
                abs.tol = 0, subdivisions = 1000L)$value
    }, numeric(1))
    top + log(sum(pieces))
  }, numeric(1)))
}

# Two rows of five coordinates under one factor with sd / loading `ratio`:
# exact values that about agree on the factor, one-sided and two-sided
# censoring with edges near it.
mixed_rows <- function(ratio) {
  list(lower = rbind(c(0.4, -Inf, 0.5, 0.5, -1), c(-0.3, 0.1, -Inf, -0.35, -0.2)),
       upper = rbind(c(0.4, 0.1, 0.5, Inf, 1), c(-0.3, Inf, 0.3, -0.35, 0.6)),
       mu = c(0.1, -0.2, 0.3, 0, 0.2), sd = ratio * c(1, 1.2, 0.8, 1, 1.1),
       loadings = matrix(c(1, 1.2, 0.8, 1, 1.1)))
}

# The log-likelihood of each row from the marginal normal distribution of a
# factor model (orthogonal factors): the density of its exact coordinates
# times mvtnorm's probability of the censored ones given them (Miwa's
# deterministic algorithm, which stands in +-1000 for infinite bounds).
mvtnorm_loglik <- function(lower, upper, mu, loadings, sd) {
  loadings <- as.matrix(loadings)
  n <- nrow(loadings)
  sigma <- tcrossprod(loadings) + diag(rep_len(sd^2, n), n)
  mu <- rep_len(mu, n)
  vapply(seq_len(nrow(lower)), function(j) {
    exact <- lower[j, ] == upper[j, ]
    if (!any(exact)) {
      return(log(suppressWarnings(mvtnorm::pmvnorm(lower[j, ], upper[j, ], mu, sigma = sigma,
                                                   algorithm = mvtnorm::Miwa(steps = 4096)))[1]))
    }
    y <- lower[j, exact]
    density <- mvtnorm::dmvnorm(y, mu[exact], sigma[exact, exact, drop = FALSE], log = TRUE)
    if (all(exact)) return(density)
    given <- sigma[!exact, exact, drop = FALSE] %*% solve(sigma[exact, exact, drop = FALSE])
    mean <- mu[!exact] + given %*% (y - mu[exact])
    cov <- sigma[!exact, !exact, drop = FALSE] - given %*% sigma[exact, !exact, drop = FALSE]
    density + log(suppressWarnings(mvtnorm::pmvnorm(lower[j, !exact], upper[j, !exact], drop(mean),
                                                    sigma = cov,
                                                    algorithm = mvtnorm::Miwa(steps = 4096)))[1])
  }, numeric(1))
}

# The log-likelihood of one row under N(mean, sigma) by mvtnorm: the density
# of its exact coordinates (lower == upper) times pmvnorm()'s probability of
# the others given them.
pmvnorm_loglik <- function(lower, upper, mean, sigma) {
  o <- lower == upper
  cond_mean <- mean[!o]
  cond_sigma <- sigma[!o, !o, drop = FALSE]
  density <- 0
  if (any(o)) {
    y <- lower[o]
    gain <- sigma[!o, o, drop = FALSE] %*% solve(sigma[o, o, drop = FALSE])
    cond_mean <- drop(cond_mean + gain %*% (y - mean[o]))
    cond_sigma <- cond_sigma - gain %*% sigma[o, !o, drop = FALSE]
    density <- mvtnorm::dmvnorm(y, mean[o], sigma[o, o, drop = FALSE], log = TRUE)
  }
  # Miwa's algorithm is deterministic; it stands in +-1000 for infinite bounds
  density + log(suppressWarnings(mvtnorm::pmvnorm(lower[!o], upper[!o], cond_mean,
                                                  sigma = cond_sigma,
                                                  algorithm = mvtnorm::Miwa(steps = 4096)))[1])
}
