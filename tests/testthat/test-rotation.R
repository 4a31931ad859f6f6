# Rotations of exploratory fits: against factanal() and GPArotation, the
# invariance of the model, and the delta method through the rotation.

# N observations of six coordinates of two correlated factors, in units of
# very different sizes.
two_factor_data <- function(N = 400, seed = 31) {
  set.seed(seed)
  factors <- matrix(rnorm(2 * N), N) %*% chol(matrix(c(1, 0.3, 0.3, 1), 2))
  L <- rbind(c(0.9, 0), c(0.8, 0.1), c(0.7, 0), c(0, 0.8), c(0.1, 0.7), c(0, 0.9))
  y <- factors %*% t(L) + matrix(rnorm(6 * N, sd = 0.5), N)
  y <- y * rep(c(1, 10, 0.1, 2, 5, 1), each = N)
  colnames(y) <- paste0("y", 1:6)
  y
}

# The fit of two_factor_data() with `rotation`, each fitted once for the file.
fits <- new.env()
rotated_fit <- function(rotation) {
  if (is.null(fits[[rotation]])) {
    fits[[rotation]] <- factor_fit(two_factor_data(), factors = 2, rotation = rotation)
  }
  fits[[rotation]]
}

# Loadings `x` with their columns reordered and reflected to match `target`.
aligned <- function(x, target) {
  x <- unclass(x)
  target <- unclass(target)
  order <- apply(abs(crossprod(target, x)), 1, which.max)
  x <- x[, order, drop = FALSE]
  x %*% diag(sign(colSums(x * target)), ncol(x))
}

standardised_loadings <- function(fit) {
  p <- fit$parameters
  unclass(loadings(fit)) / sqrt(diag(p$loadings %*% p$cor %*% t(p$loadings)) + p$sd^2)
}

test_that("varimax and promax loadings are factanal()'s, standardised", {
  y <- two_factor_data()
  # stats::varimax() stops at a relative change of 1e-5 in its criterion,
  # a few thousandths off in the loadings: the references converge further
  tight <- list(rotate = list(eps = 1e-12))
  unrotated <- factanal(y, factors = 2, rotation = "none")$loadings
  promax_reference <- promax(varimax(unrotated, eps = 1e-12)$loadings)
  references <- list(varimax = factanal(y, factors = 2, control = tight)$loadings,
                     promax = promax_reference$loadings)
  for (rotation in names(references)) {
    fit <- rotated_fit(rotation)
    expect_s3_class(loadings(fit), "loadings")
    expect_identical(fit$rotation$method, rotation)
    expect_equal(aligned(standardised_loadings(fit), references[[rotation]]),
                 unclass(references[[rotation]]), tolerance = 1e-4, ignore_attr = TRUE,
                 label = rotation)
  }
  # promax's factor correlations are those of stats::promax()
  reference_cor <- solve(crossprod(promax_reference$rotmat))
  expect_equal(abs(fit$parameters$cor[1, 2]), abs(reference_cor[1, 2]), tolerance = 1e-4)
  expect_true(fit$oblique)
  expect_true("cor:F1:F2" %in% names(coef(fit)))
  expect_output(print(fit), "Factor correlations:", fixed = TRUE)
  expect_output(print(fit), "promax rotation", fixed = TRUE)
})

test_that("oblimin and geomin are GPArotation's rotations of the standardised loadings", {
  skip_if_not_installed("GPArotation")
  unrotated <- rotated_fit("none")
  p <- unrotated$parameters
  standardised <- p$loadings / sqrt(rowSums(p$loadings^2) + p$sd^2)
  references <- list(oblimin = GPArotation::oblimin(standardised, eps = 1e-7),
                     geomin = GPArotation::geominQ(standardised, eps = 1e-7))
  for (rotation in names(references)) {
    fit <- rotated_fit(rotation)
    reference <- references[[rotation]]
    expect_equal(aligned(standardised_loadings(fit), reference$loadings),
                 unclass(reference$loadings), tolerance = 1e-5, ignore_attr = TRUE,
                 label = rotation)
    expect_equal(abs(fit$parameters$cor[1, 2]), abs(reference$Phi[1, 2]), tolerance = 1e-5)
    # the same model as the unrotated fit
    expect_equal(fit$loglik, unrotated$loglik)
    expect_equal(fit$parameters$loadings %*% fit$parameters$cor %*% t(fit$parameters$loadings),
                 tcrossprod(p$loadings), tolerance = 1e-8)
  }
})

test_that("standard errors through the rotation give those of the unrotated fit to what it leaves alone", {
  unrotated <- rotated_fit("none")
  # the covariance of each coordinate with the others does not depend on the
  # rotation, nor therefore does its standard error
  covariances <- function(coefficients, fit) {
    p <- fit$parameters
    q <- ncol(p$loadings)
    loadings <- matrix(0, nrow(p$loadings), q)
    cor <- diag(q)
    named <- grepl("^loading:", names(coefficients))
    if (sum(named) == length(loadings)) {
      loadings[] <- coefficients[named]
    } else {
      loadings[lower.tri(loadings, diag = TRUE)] <- coefficients[named]
    }
    pairs <- which(lower.tri(cor), arr.ind = TRUE)
    correlations <- coefficients[grepl("^cor:", names(coefficients))]
    if (length(correlations) > 0) cor[pairs] <- cor[pairs[, 2:1, drop = FALSE]] <- correlations
    sigma <- loadings %*% cor %*% t(loadings)
    sigma[lower.tri(sigma)]
  }
  delta_se <- function(fit) {
    theta <- coef(fit)
    jacobian <- vapply(seq_along(theta), function(k) {
      e <- replace(numeric(length(theta)), k, 1e-6 * max(abs(theta[k]), 1e-3))
      (covariances(theta + e, fit) - covariances(theta - e, fit)) / (2 * e[k])
    }, numeric(15))
    sqrt(diag(jacobian %*% vcov(fit) %*% t(jacobian)))
  }
  expected <- delta_se(unrotated)
  for (rotation in c("varimax", "oblimin")) {
    fit <- rotated_fit(rotation)
    expect_equal(delta_se(fit), expected, tolerance = 1e-3, label = rotation)
    se <- sqrt(diag(vcov(fit)))
    expect_true(all(is.finite(se) & se > 0))
  }
})

test_that("a rotated fit restarts from its coefficients", {
  fit <- rotated_fit("oblimin")
  again <- factor_fit(two_factor_data(), factors = 2, rotation = "oblimin", start = coef(fit))
  expect_equal(coef(again), coef(fit), tolerance = 1e-4)
  expect_lte(again$convergence$iterations, fit$convergence$iterations)
})

test_that("rotation is refused where it does not apply", {
  y <- two_factor_data(50)
  expect_error(factor_fit(y, factors = 2, oblique = TRUE, rotation = "varimax"),
               "`rotation` must be \"none\" with `oblique = TRUE`: the oblique rotations (\"promax\", \"oblimin\", \"geomin\") estimate the factor correlations themselves.",
               fixed = TRUE)
  expect_error(factor_fit(y, loadings = "f =~ y1 + y2 + y3; g =~ y4 + y5 + y6",
                          rotation = "varimax"),
               "`rotation` must be \"none\" with a confirmatory `loadings` pattern, whose factors are identified by its fixed loadings.",
               fixed = TRUE)
  expect_error(factor_fit(y, factors = 2, rotation = "quartimax"), "should be one of",
               fixed = TRUE)
  # one factor has nothing to rotate
  expect_identical(factor_fit(y, rotation = "varimax")$rotation$method, "none")
})

test_that("a rotation leaves the fit measures and likelihood-ratio tests alone", {
  unrotated <- rotated_fit("none")
  for (rotation in c("varimax", "oblimin")) {
    fit <- rotated_fit(rotation)
    # a rotated fit reports more loadings than it has free parameters
    expect_gt(length(coef(fit)), fit$df)
    expect_equal(unclass(fit_measures(fit))[c("npar", "chisq", "df", "rmsea", "cfi", "srmr")],
                 unclass(fit_measures(unrotated))[c("npar", "chisq", "df", "rmsea", "cfi", "srmr")],
                 tolerance = 1e-6)
  }
})
