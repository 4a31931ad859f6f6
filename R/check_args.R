# Argument checking of truncated_moments(). Every refusal names the argument
# and says what it must be; nothing reaches the compiled code unchecked.

# The arguments of truncated_moments(), checked and brought to the form the
# compiled routines take: plain double vectors of length n = length(mu) (a
# bound or `sd` of length 1 is recycled), `loadings` an n x q double matrix,
# `latent_cov` a q x q matrix whose eigenvalues all compute as non-negative,
# `order` an integer. `names` are the names of the coordinates, taken from the
# first of `lower`, `upper` and `mu` that carries n names, or NULL.
check_moment_args <- function(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                              order, prune) {
  if (!is_number_vector(mu) || length(mu) == 0 || !all(is.finite(mu))) {
    stop("`mu` must be a non-empty numeric vector of finite values.", call. = FALSE)
  }
  n <- length(mu)
  for (arg in c("lower", "upper")) {
    value <- get(arg)
    if (!is_number_vector(value) || anyNA(value)) {
      stop(sprintf("`%s` must be a numeric vector without missing values.", arg),
           call. = FALSE)
    }
  }
  if (!is_number_vector(sd) || !all(is.finite(sd))) {
    stop("`sd` must be a numeric vector of finite values.", call. = FALSE)
  }
  for (arg in c("lower", "upper", "sd")) {
    len <- length(get(arg))
    if (len != 1 && len != n) {
      stop(sprintf("`%s` must have length 1 or %d (the length of `mu`), not %d.",
                   arg, n, len), call. = FALSE)
    }
  }
  names <- coordinate_names(list(lower, upper, mu), n)
  lower <- rep_len(as.double(lower), n)
  upper <- rep_len(as.double(upper), n)
  sd <- rep_len(as.double(sd), n)
  if (any(lower >= upper)) {
    stop("`lower` must be below `upper` in every coordinate.", call. = FALSE)
  }
  if (any(sd <= 0)) stop("`sd` must be positive.", call. = FALSE)

  if (!is.matrix(loadings) || !is.numeric(loadings) || nrow(loadings) != n ||
      ncol(loadings) == 0) {
    stop(sprintf("`loadings` must be a numeric matrix with %d rows (one per coordinate) and at least one column.",
                 n), call. = FALSE)
  }
  if (!all(is.finite(loadings))) {
    stop("`loadings` must hold finite values.", call. = FALSE)
  }
  q <- ncol(loadings)
  if (!is_number_vector(latent_mean) || length(latent_mean) != q ||
      !all(is.finite(latent_mean))) {
    stop(sprintf("`latent_mean` must be a numeric vector of %d finite values (one per column of `loadings`).",
                 q), call. = FALSE)
  }
  latent_cov <- check_latent_cov(latent_cov, q)

  if (!is.numeric(order) || length(order) != 1 || !is.finite(order) ||
      order != round(order) || order < 1) {
    stop("`order` must be a whole number of at least 1.", call. = FALSE)
  }
  # The compiled grid takes an int order and holds order^q x q indices in
  # 32-bit counts; the root is corrected for its rounding.
  max_order <- floor((4294967295 / q)^(1 / q))
  if ((max_order + 1)^q * q <= 4294967295) max_order <- max_order + 1
  if (max_order^q * q > 4294967295) max_order <- max_order - 1
  max_order <- min(max_order, .Machine$integer.max)
  if (order > max_order) {
    stop(sprintf("`order` must be at most %d with %d latent dimension%s.", max_order, q,
                 if (q == 1) "" else "s"), call. = FALSE)
  }
  if (!is.numeric(prune) || length(prune) != 1 || is.na(prune) || prune < 0 ||
      prune >= 1) {
    stop("`prune` must be a single number in [0, 1).", call. = FALSE)
  }

  storage.mode(loadings) <- "double"
  list(lower = lower, upper = upper, mu = as.double(mu), sd = sd, loadings = loadings,
       latent_mean = as.double(latent_mean), latent_cov = latent_cov,
       order = as.integer(order), prune = as.double(prune), names = names)
}

# A numeric vector (a one-dimensional array counts as one), not a matrix.
is_number_vector <- function(x) {
  is.numeric(x) && (is.null(dim(x)) || length(dim(x)) == 1)
}

# The names of the first candidate that has n names, or NULL.
coordinate_names <- function(candidates, n) {
  for (x in candidates) {
    if (length(x) == n && !is.null(names(x))) return(names(x))
  }
  NULL
}

# `latent_cov` must be a symmetric positive semi-definite q x q matrix, up to
# rounding: eigenvalues down to -sqrt(eps) times the largest are accepted.
# The grid takes square roots of the eigenvalues, so when one computes as
# negative (singular matrices often give -1e-17 or so) a ridge of 100 eps
# times the largest eigenvalue is added to the diagonal, which lifts them
# to non-negative values while changing the matrix only at rounding level.
check_latent_cov <- function(latent_cov, q) {
  if (!is.matrix(latent_cov) || !is.numeric(latent_cov) || nrow(latent_cov) != q ||
      ncol(latent_cov) != q || !all(is.finite(latent_cov)) ||
      !isSymmetric(unname(latent_cov))) {
    stop(not_psd(q), call. = FALSE)
  }
  storage.mode(latent_cov) <- "double"
  values <- eigen(latent_cov, symmetric = TRUE, only.values = TRUE)$values
  if (values[q] < -sqrt(.Machine$double.eps) * abs(values[1])) {
    stop(not_psd(q), call. = FALSE)
  }
  if (values[q] < 0) {
    latent_cov <- latent_cov + diag(100 * .Machine$double.eps * values[1], q)
  }
  latent_cov
}

not_psd <- function(q) {
  sprintf("`latent_cov` must be a symmetric positive semi-definite %d x %d matrix.", q, q)
}
