# Starting values of a factor fit and the sign convention of its factors.

# Starting values: the means by least squares, then factanal() on the
# residuals' covariance (principal axes where it fails), rotated to the
# layout's pattern; censored values at their finite bounds, missing ones at
# their column's mean.
start_values <- function(bounds, X, layout) {
  y <- imputed(bounds$lower, bounds$upper)
  mean <- qr.coef(qr(X), y)
  mean[is.na(mean)] <- 0
  residuals <- y - X %*% mean
  cov <- crossprod(residuals) / nrow(y)
  scale <- sqrt(diag(cov))
  scale[!(scale > 0)] <- 1
  q <- layout$q
  correlation <- stats::cov2cor(cov + diag(1e-8, nrow(cov)))
  standardised <- tryCatch(
    suppressWarnings(stats::factanal(covmat = correlation, factors = q,
                                     rotation = "none")$loadings[, seq_len(q)]),
    error = function(e) principal_axes(correlation, q))
  loadings <- matrix(standardised * scale, ncol = q)
  sd <- pmax(sqrt(pmax(1 - rowSums(matrix(standardised, ncol = q)^2), 0)) * scale,
             0.1 * scale)
  pattern <- to_pattern(loadings, layout)
  pack(mean, pattern$loadings, sd, pattern$cor, layout)
}

imputed <- function(lower, upper) {
  y <- ifelse(is.finite(lower) & is.finite(upper), (lower + upper) / 2,
              ifelse(is.finite(lower), lower, upper))
  y[!is.finite(y)] <- NA
  means <- colMeans(y, na.rm = TRUE)
  means[is.na(means)] <- 0
  y[is.na(y)] <- means[col(y)[is.na(y)]]
  y
}

principal_axes <- function(cor, q) {
  e <- eigen(cor, symmetric = TRUE)
  e$vectors[, seq_len(q), drop = FALSE] %*% diag(sqrt(pmax(e$values[seq_len(q)], 0)), q)
}

# Loadings of the same model with zeros where the layout has no free
# loading: rotated to lower-triangular form, or with oblique factors
# transformed so that the first q coordinates each load on one factor.
to_pattern <- function(loadings, layout) {
  q <- layout$q
  top <- loadings[seq_len(q), , drop = FALSE]
  cor <- diag(q)
  if (layout$oblique) {
    size <- sqrt(rowSums(top^2))
    transform <- tryCatch(solve(top) %*% diag(size, q), error = function(e) NULL)
    if (!is.null(transform) && all(size > 0)) {
      loadings <- loadings %*% transform
      cor <- tcrossprod(top) / tcrossprod(size)
    }
  } else {
    loadings <- loadings %*% qr.Q(qr(t(top)))
  }
  loadings[!layout$free] <- 0
  if (min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) < 1e-6) cor <- diag(q)
  list(loadings = loadings, cor = cor)
}

# The same model with each factor's sign chosen so that coordinate k loads
# positively on factor k.
sign_normalised <- function(theta, layout) {
  model <- unpack(theta, layout)
  signs <- ifelse(diag(model$loadings[seq_len(layout$q), , drop = FALSE]) < 0, -1, 1)
  pack(model$mean, model$loadings %*% diag(signs, layout$q), model$sd,
       model$cor * tcrossprod(signs), layout)
}
