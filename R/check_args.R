# Argument checking of truncated_moments() and adaptive_grid(). Every refusal
# names the argument and says what it must be; nothing reaches the compiled
# code unchecked. The checks are plain vector tests, cheap next to the
# compiled work of a small model.

# The arguments, checked and brought to the form the compiled routines take:
# plain double vectors of length n, the number of coordinates (arguments of
# length 1 are recycled), `loadings` an n x q double matrix, `latent_cov` a
# q x q double matrix (its symmetry and definiteness are checked in the
# compiled code, which decomposes it once), `order` an integer, or NULL for
# the integral to a tolerance. `names` are the names of the coordinates, or
# NULL.
check_moment_args <- function(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                              order, prune) {
  # the common case, tested in one compiled pass (plain_args.cpp)
  if (plain_moment_args(lower, upper, mu, sd, loadings, latent_mean, latent_cov, order, prune)) {
    n <- length(mu)
    return(list(lower = recycle(lower, n), upper = recycle(upper, n), mu = as.double(mu),
                sd = recycle(sd, n), loadings = loadings, latent_mean = latent_mean,
                latent_cov = latent_cov, order = if (!is.null(order)) as.integer(order),
                prune = prune,
                names = coordinate_names(lower, upper, mu, n)))
  }
  check_vector(mu, "mu", "a non-empty numeric vector of finite values", finite = TRUE)
  check_vector(lower, "lower", "a numeric vector without missing values")
  check_vector(upper, "upper", "a numeric vector without missing values")
  check_vector(sd, "sd", "a numeric vector of finite values", finite = TRUE)
  n <- coordinate_count(list(lower = lower, upper = upper, mu = mu, sd = sd), loadings)
  if (!is.matrix(loadings) || !is.numeric(loadings) || nrow(loadings) != n ||
      ncol(loadings) == 0) {
    stop(sprintf("`loadings` must be a numeric matrix with %d row%s (one per coordinate) and at least one column.",
                 n, plural(n)), call. = FALSE)
  }
  if (!all(is.finite(loadings))) stop("`loadings` must hold finite values.", call. = FALSE)
  names <- coordinate_names(lower, upper, mu, n)
  lower <- recycle(lower, n)
  upper <- recycle(upper, n)
  sd <- recycle(sd, n)
  if (any(lower >= upper)) {
    stop("`lower` must be below `upper` in every coordinate.", call. = FALSE)
  }
  if (any(sd <= 0)) stop("`sd` must be positive.", call. = FALSE)

  q <- ncol(loadings)
  check_latent(latent_mean, latent_cov, q)
  order <- check_order(order, q)
  if (!is.numeric(prune) || length(prune) != 1 || is.na(prune) || prune < 0 ||
      prune >= 1) {
    stop("`prune` must be a single number in [0, 1).", call. = FALSE)
  }

  if (!is.double(loadings)) storage.mode(loadings) <- "double"
  if (!is.double(latent_cov)) storage.mode(latent_cov) <- "double"
  list(lower = lower, upper = upper, mu = recycle(mu, n), sd = sd, loadings = loadings,
       latent_mean = as.double(latent_mean), latent_cov = latent_cov, order = order,
       prune = as.double(prune), names = names)
}

# A numeric vector (not a matrix: a one-dimensional array counts as a vector)
# without missing values, finite if asked, non-empty.
check_vector <- function(x, arg, what, finite = FALSE) {
  if (is.numeric(x) && length(dim(x)) > 1) {
    stop(sprintf("`%s` must be a numeric vector, not a matrix.", arg), call. = FALSE)
  }
  ok <- is.numeric(x) && length(x) > 0 && if (finite) all(is.finite(x)) else !anyNA(x)
  if (!ok) stop(sprintf("`%s` must be %s.", arg, what), call. = FALSE)
}

# The number of coordinates: the length of the vectors longer than 1, which
# must agree, or else the number of rows of `loadings`.
coordinate_count <- function(vectors, loadings) {
  lengths <- lengths(vectors)
  long <- lengths[lengths != 1]
  if (length(long) > 1 && any(long != long[[1]])) {
    stop(sprintf("%s must have length 1 or a common length, the number of coordinates; %s.",
                 enumerate(sprintf("`%s`", names(vectors))),
                 enumerate(sprintf("`%s` has length %d", names(long), long))),
         call. = FALSE)
  }
  if (length(long) > 0) return(long[[1]])
  if (is.matrix(loadings) && nrow(loadings) > 0) nrow(loadings) else 1L
}

# The names of the coordinates: those of `lower`, `upper` or `mu`, whichever
# have n names; they must agree.
coordinate_names <- function(lower, upper, mu, n) {
  if (is.null(names(lower)) && is.null(names(upper)) && is.null(names(mu))) return(NULL)
  named <- Filter(function(x) length(x) == n && !is.null(names(x)),
                  list(lower = lower, upper = upper, mu = mu))
  if (length(named) == 0) return(NULL)
  for (arg in names(named)[-1]) {
    if (!identical(names(named[[arg]]), names(named[[1]]))) {
      stop(sprintf("`%s` and `%s` must have the same names.", names(named)[1], arg),
           call. = FALSE)
    }
  }
  names(named[[1]])
}

# The factors' mean and covariance for q factors; their covariance's symmetry
# and definiteness are checked in the compiled code, which decomposes it.
check_latent <- function(latent_mean, latent_cov, q) {
  if (!is.numeric(latent_mean) || !is.null(dim(latent_mean)) ||
      length(latent_mean) != q || !all(is.finite(latent_mean))) {
    stop(sprintf("`latent_mean` must be a numeric vector of %d finite value%s (one per column of `loadings`).",
                 q, plural(q)), call. = FALSE)
  }
  if (!is.matrix(latent_cov) || !is.numeric(latent_cov) || nrow(latent_cov) != q ||
      ncol(latent_cov) != q || !all(is.finite(latent_cov))) {
    stop(sprintf("`latent_cov` must be a symmetric positive semi-definite %d x %d matrix.",
                 q, q), call. = FALSE)
  }
}

# `order` as an integer, or NULL, the integral to a tolerance, whose grids
# need no order and take at most max_factors factors. The limits of a given
# order are those of its tensor grid.
check_order <- function(order, q) {
  if (is.null(order)) {
    check_default_factors(q)
    return(NULL)
  }
  if (!is.numeric(order) || length(order) != 1 || !is.finite(order) ||
      order != round(order) || order < 1) {
    stop("`order` must be a whole number of at least 1.", call. = FALSE)
  }
  # The grid holds order^q x q indices in 32-bit counts; the root is corrected
  # for its rounding.
  max_elements <- limit("max_elements")
  max_practical_order <- limit("max_order")
  if (order <= max_practical_order && order^q * q <= max_elements) return(as.integer(order))
  max_order <- floor((max_elements / q)^(1 / q))
  if ((max_order + 1)^q * q <= max_elements) max_order <- max_order + 1
  if (max_order^q * q > max_elements) max_order <- max_order - 1
  max_order <- min(max_order, .Machine$integer.max)
  if (order > max_order) {
    stop(sprintf("`order` must be at most %d with %d latent dimension%s.", max_order, q,
                 plural(q)), call. = FALSE)
  }
  if (order > max_practical_order) {
    stop(sprintf(paste("`order` must be at most %d: the rule takes long to compute beyond,",
                       "and an adaptive grid (`adaptive = TRUE`) reaches working precision",
                       "at far lower orders wherever a Gauss-Hermite rule converges."),
                 max_practical_order), call. = FALSE)
  }
  as.integer(order)
}

# The number of factors of an integral to a tolerance or a sparse grid.
check_default_factors <- function(q) {
  max_factors <- limit("max_factors")
  if (q > max_factors) {
    stop(sprintf(paste("Without `order`, the integral takes at most %d factors and `loadings`",
                       "has %d columns; give `order` for a tensor grid over more factors."),
                 max_factors, q), call. = FALSE)
  }
}

# A fixed sparse grid's level, which excludes a fixed order and the plain grid.
check_level <- function(level, order, adaptive) {
  if (is.null(level)) return(0L)
  max_sparse_level <- limit("max_sparse_level")
  if (!is.numeric(level) || length(level) != 1 || !is.finite(level) || level != round(level) ||
      level < 2 || level > max_sparse_level) {
    stop(sprintf("`level` must be a whole number from 2 to %d.", max_sparse_level),
         call. = FALSE)
  }
  if (!is.null(order)) stop("Give `order` or `level`, not both.", call. = FALSE)
  if (!adaptive) stop("`level` needs the adaptive grid (`adaptive = TRUE`).", call. = FALSE)
  as.integer(level)
}

# The accuracy asked of truncated_moments().
check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1 || !is.finite(tol) || tol <= 0) {
    stop("`tol` must be a single positive number.", call. = FALSE)
  }
}

recycle <- function(x, n) {
  x <- as.double(x)
  if (length(x) == n) x else rep_len(x, n)
}

plural <- function(count) if (count == 1) "" else "s"

# "a", "a and b", "a, b and c"
enumerate <- function(words) {
  if (length(words) == 1) return(words)
  paste(paste(words[-length(words)], collapse = ", "), "and", words[length(words)])
}
