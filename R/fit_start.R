# Starting values of a factor fit and the sign convention of its factors.

# Starting values: the means by least squares, then for an exploratory
# pattern factanal() on the residuals' covariance (principal axes where it
# fails) rotated to the layout's pattern, for a confirmatory one the leading
# principal component of each factor's coordinates; censored values at their
# finite bounds, missing ones at their column's mean.
start_values <- function(bounds, X, layout) {
  y <- imputed(bounds$lower, bounds$upper)
  mean <- qr.coef(qr(X), y)
  mean[is.na(mean)] <- 0
  residuals <- y - X %*% mean
  cov <- crossprod(residuals) / nrow(y)
  scale <- sqrt(diag(cov))
  scale[!(scale > 0)] <- 1
  correlation <- stats::cov2cor(cov + diag(1e-8, nrow(cov)))
  standardised <- if (layout$exploratory) exploratory_start(correlation, layout$q) else
    confirmatory_start(correlation, scale, layout)
  loadings <- matrix(standardised * scale, ncol = layout$q)
  sd <- pmax(sqrt(pmax(1 - rowSums(standardised^2), 0)) * scale, 0.1 * scale)
  pattern <- if (layout$exploratory) to_pattern(loadings, layout) else
    list(loadings = loadings, cor = diag(layout$q))
  pack(mean, pattern$loadings, sd, pattern$cor, layout)
}

exploratory_start <- function(correlation, q) {
  loadings <- tryCatch(
    suppressWarnings(stats::factanal(covmat = correlation, factors = q,
                                     rotation = "none")$loadings[, seq_len(q)]),
    error = function(e) principal_axes(correlation, q))
  matrix(loadings, ncol = q)
}

# Standardised loadings with the fixed ones of the pattern and, for the
# free ones of each factor, the leading principal component of the
# correlations of its coordinates, shared out among the factors of a
# coordinate that loads on several.
confirmatory_start <- function(correlation, scale, layout) {
  standardised <- layout$fixed / scale
  shares <- sqrt(pmax(rowSums(layout$free), 1))
  for (k in seq_len(layout$q)) {
    items <- which(layout$free[, k])
    component <- principal_axes(correlation[items, items, drop = FALSE], 1)
    if (length(items) == 1) component[] <- 0.7
    standardised[items, k] <- component * (if (sum(component) < 0) -1 else 1) / shares[items]
  }
  too_large <- rowSums(standardised^2) > 0.9
  standardised[too_large, ] <- standardised[too_large, ] /
    sqrt(rowSums(standardised[too_large, , drop = FALSE]^2) / 0.9)
  standardised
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

# The same model with each factor's sign chosen so that its first free
# loading is positive (coordinate k on factor k in an exploratory pattern);
# a factor with a fixed loading other than 0 has its sign already.
sign_normalised <- function(theta, layout) {
  model <- unpack(theta, layout)
  first <- apply(layout$free, 2, function(free) which(free)[1])
  leading <- model$loadings[cbind(first, seq_len(layout$q))]
  reflectable <- colSums(layout$fixed != 0) == 0
  signs <- ifelse(reflectable & !is.na(leading) & leading < 0, -1, 1)
  pack(model$mean, model$loadings %*% diag(signs, layout$q), model$sd,
       model$cor * tcrossprod(signs), layout)
}
