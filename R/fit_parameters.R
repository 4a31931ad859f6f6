# The working parameters of a factor fit: where each sits in the working
# vector, the model they give, and their natural scale.

# Where each parameter sits in the working vector: the mean coefficients
# (p x n, one column per coordinate), the free loadings, log sd, and the
# correlation parameters; with the names of the natural parameters.
# `pattern` is the n x q matrix of the loadings, NA where one is free and its
# value where one is fixed; `exploratory` marks the default patterns of
# exploratory_pattern(), whose starting values and rotations are those of an
# unrestricted model.
fit_layout <- function(X, coordinates, pattern, oblique, exploratory = FALSE) {
  n <- length(coordinates)
  p <- ncol(X)
  q <- ncol(pattern)
  factor_names <- colnames(pattern) %||% paste0("F", seq_len(q))
  rows <- row(pattern)
  columns <- col(pattern)
  free <- is.na(pattern)
  fixed <- with_dimnames(ifelse(free, 0, pattern), coordinates, factor_names)
  pairs <- which(lower.tri(diag(q)), arr.ind = TRUE)
  if (!oblique) pairs <- pairs[0, , drop = FALSE]
  terms <- colnames(X)
  mean_names <- if (identical(terms, "(Intercept)")) paste0("mean:", coordinates) else
    paste0("mean:", rep(coordinates, each = p), ":", terms)
  sizes <- c(mean = p * n, loadings = sum(free), log_sd = n, cor = nrow(pairs))
  ends <- cumsum(sizes)
  index <- lapply(stats::setNames(names(sizes), names(sizes)), function(part) {
    seq_len(sizes[[part]]) + ends[[part]] - sizes[[part]]
  })
  list(n = n, p = p, q = q, oblique = oblique, free = free, fixed = fixed, pairs = pairs,
       index = index, exploratory = exploratory, coordinates = coordinates,
       factors = factor_names, terms = terms,
       names = c(mean_names,
                 sprintf("loading:%s:%s", coordinates[rows[free]], factor_names[columns[free]]),
                 sprintf("sd:%s", coordinates),
                 sprintf("cor:%s:%s", factor_names[pairs[, 2]], factor_names[pairs[, 1]])))
}

# The pattern of an exploratory fit with q factors of n coordinates:
# orthogonal loadings lower triangular (coordinate k loads on no factor after
# the k-th), or with oblique factors the first q coordinates each loading on
# their own factor only.
exploratory_pattern <- function(n, q, oblique) {
  rows <- row(matrix(0, n, q))
  columns <- col(matrix(0, n, q))
  free <- if (oblique) rows > q | rows == columns else rows >= columns
  ifelse(free, NA_real_, 0)
}

# The model of the working parameters `theta`.
unpack <- function(theta, layout) {
  loadings <- layout$fixed
  loadings[layout$free] <- theta[layout$index$loadings]
  root <- correlation_root(theta[layout$index$cor], layout)
  list(mean = matrix(theta[layout$index$mean], layout$p,
                     dimnames = list(layout$terms, layout$coordinates)),
       loadings = loadings,
       sd = stats::setNames(exp(theta[layout$index$log_sd]), layout$coordinates),
       cor = with_dimnames(tcrossprod(root), layout$factors, layout$factors), root = root)
}

# The lower-triangular root of the factor correlations: row k is
# (w_k1, ..., w_k,k-1, 1) scaled to length 1.
correlation_root <- function(w, layout) {
  root <- diag(layout$q)
  root[layout$pairs] <- w
  root / sqrt(rowSums(root^2))
}

# The derivatives of the correlation matrix with respect to each correlation
# parameter, one column per parameter (q^2 rows, column-major).
correlation_derivatives <- function(root, layout) {
  q <- layout$q
  vapply(seq_len(nrow(layout$pairs)), function(m) {
    k <- layout$pairs[m, 1]
    length_k <- sqrt(sum((root[k, ] / root[k, k])^2))
    d_root <- matrix(0, q, q)
    d_root[k, ] <- -root[k, ] * root[k, layout$pairs[m, 2]] / length_k
    d_root[k, layout$pairs[m, 2]] <- d_root[k, layout$pairs[m, 2]] + 1 / length_k
    as.vector(d_root %*% t(root) + root %*% t(d_root))
  }, numeric(q * q))
}

# The working parameters of a model on the natural scale.
pack <- function(mean, loadings, sd, cor, layout) {
  root <- t(chol(cor))
  c(as.vector(mean), loadings[layout$free], log(sd), (root / diag(root))[layout$pairs])
}

natural_parameters <- function(theta, layout) {
  model <- unpack(theta, layout)
  stats::setNames(c(as.vector(model$mean), model$loadings[layout$free], model$sd,
                    model$cor[layout$pairs]), layout$names)
}

# The derivatives of the natural parameters with respect to the working ones.
natural_jacobian <- function(theta, layout) {
  jacobian <- diag(length(theta))
  sd <- layout$index$log_sd
  jacobian[cbind(sd, sd)] <- exp(theta[sd])
  cor <- layout$index$cor
  if (length(cor) > 0) {
    d_cor <- correlation_derivatives(unpack(theta, layout)$root, layout)
    jacobian[cor, cor] <- d_cor[(layout$pairs[, 2] - 1) * layout$q + layout$pairs[, 1], ,
                                drop = FALSE]
  }
  jacobian
}

# Working starting values from the natural ones in `start`: in the order of
# the layout's coef(), or for an exploratory layout in that of a rotated
# fit's (every loading, and the correlations of an oblique rotation).
working_start <- function(start, layout) {
  if (is_rotated_start(start, layout)) return(rotated_start(start, layout))
  if (!is.numeric(start) || length(start) != length(layout$names) || !all(is.finite(start))) {
    stop(sprintf("`start` must be NULL or a numeric vector of %d finite values, in the order of coef().",
                 length(layout$names)), call. = FALSE)
  }
  theta <- rep(0, length(start))
  theta[layout$index$loadings] <- start[layout$index$loadings]
  model <- unpack(theta, layout)
  cor <- model$cor
  cor[layout$pairs] <- start[layout$index$cor]
  cor[layout$pairs[, 2:1, drop = FALSE]] <- start[layout$index$cor]
  sd <- start[layout$index$log_sd]
  if (any(sd <= 0) || min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) <= 0) {
    stop("`start` must have positive standard deviations and positive definite correlations.",
         call. = FALSE)
  }
  pack(start[layout$index$mean], model$loadings, sd, cor, layout)
}

is_rotated_start <- function(start, layout) {
  q <- layout$q
  rest <- length(start) - length(layout$index$mean) - layout$n * (q + 1)
  layout$exploratory && q > 1 && is.numeric(start) && all(is.finite(start)) &&
    rest %in% c(0, q * (q - 1) / 2)
}

# The layout's solution of the model of a rotated fit's coefficients.
rotated_start <- function(start, layout) {
  q <- layout$q
  n <- layout$n
  mean <- start[layout$index$mean]
  loadings <- matrix(start[length(mean) + seq_len(n * q)], n)
  sd <- start[length(mean) + n * q + seq_len(n)]
  cor <- diag(q)
  pairs <- which(lower.tri(cor), arr.ind = TRUE)
  correlations <- start[-seq_len(length(mean) + n * (q + 1))]
  if (length(correlations) > 0) cor[pairs] <- cor[pairs[, 2:1, drop = FALSE]] <- correlations
  if (any(sd <= 0) || min(eigen(cor, symmetric = TRUE, only.values = TRUE)$values) <= 0) {
    stop("`start` must have positive standard deviations and positive definite correlations.",
         call. = FALSE)
  }
  pattern <- to_pattern(loadings %*% t(chol(cor)), layout)
  pack(mean, pattern$loadings, sd, pattern$cor, layout)
}
