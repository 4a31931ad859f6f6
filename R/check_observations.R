# Argument checking of factor_loglik() and conditional_moments(): the data of
# many observations, one per row. Refusals name the argument, and the row and
# coordinate where one is at fault.

# The arguments in the form the compiled routine takes: `lower`, `upper` and
# `mu` N x n double matrices (missing coordinates unbounded), `sd` of length
# n, and the checked factor model; `labels` are the names of the rows,
# coordinates and factors, each NULL when the input has none.
check_sample_args <- function(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                              order, threads) {
  bounds <- check_bounds(lower, upper)
  N <- nrow(bounds$lower)
  n <- ncol(bounds$lower)
  labels <- bounds$labels
  labels$coordinates <- labels$coordinates %||% colnames(mu) %||%
    if (is.null(dim(mu))) names(mu)
  labels$factors <- colnames(loadings)
  mu <- check_locations(mu, N, n)
  if (!is.numeric(sd) || !is.null(dim(sd)) || !(length(sd) %in% c(1, n)) ||
      !all(is.finite(sd)) || any(sd <= 0)) {
    stop(sprintf("`sd` must be a positive numeric vector of length 1 or %d.", n),
         call. = FALSE)
  }
  if (is.numeric(loadings) && is.null(dim(loadings))) loadings <- matrix(loadings)
  if (!is.matrix(loadings) || !is.numeric(loadings) || nrow(loadings) != n ||
      ncol(loadings) == 0 || !all(is.finite(loadings))) {
    stop(sprintf("`loadings` must be a numeric matrix of finite values with %d row%s (one per column of `lower`) and at least one column.",
                 n, plural(n)), call. = FALSE)
  }
  q <- ncol(loadings)
  check_latent(latent_mean, latent_cov, q)
  order <- check_order(order, q)
  threads <- check_threads(threads)
  storage.mode(loadings) <- "double"
  storage.mode(latent_cov) <- "double"
  list(lower = bounds$lower, upper = bounds$upper, mu = mu, sd = rep_len(as.double(sd), n),
       loadings = loadings, latent_mean = as.double(latent_mean), latent_cov = latent_cov,
       order = order, threads = threads, labels = labels)
}

# `lower` and `upper` as N x n double matrices with missing coordinates
# unbounded, and `labels`, the names of their rows and coordinates (NULL
# when they have none).
check_bounds <- function(lower, upper) {
  lower <- as_observations(lower, "lower")
  upper <- as_observations(upper, "upper")
  if (!identical(dim(lower), dim(upper))) {
    stop(sprintf("`lower` and `upper` must have the same dimensions, not %s and %s.",
                 dims(lower), dims(upper)), call. = FALSE)
  }
  labels <- list(rows = rownames(lower) %||% rownames(upper),
                 coordinates = colnames(lower) %||% colnames(upper))
  bounds <- missing_as_unbounded(lower, upper)
  wrong <- which(bounds$lower > bounds$upper, arr.ind = TRUE)
  if (nrow(wrong) > 0) {
    stop(sprintf("`lower` must not be above `upper`: row %d, coordinate %d.",
                 wrong[1, 1], wrong[1, 2]), call. = FALSE)
  }
  infinite <- which(bounds$lower == bounds$upper & is.infinite(bounds$lower), arr.ind = TRUE)
  if (nrow(infinite) > 0) {
    stop(sprintf("`lower` and `upper` are both infinite at row %d, coordinate %d: an exact value must be finite.",
                 infinite[1, 1], infinite[1, 2]), call. = FALSE)
  }
  c(bounds, list(labels = labels))
}

# The data of factor_fit() as check_bounds() gives them, refused where no
# factor model can be fitted: a vector, no more rows than columns, a column
# with no observed value or with the same value (or interval) in every
# observed row.
check_fit_data <- function(lower, upper) {
  for (arg in c("lower", "upper")) {
    x <- get(arg)
    if (is.atomic(x) && is.null(dim(x)) && length(x) > 0) {
      stop(sprintf("`%s` must be a matrix or a data frame, one row per observation and one column per coordinate, not a vector.",
                   arg), call. = FALSE)
    }
  }
  bounds <- check_bounds(lower, upper)
  if (ncol(bounds$lower) < 3) {
    stop(sprintf("A factor model needs at least 3 coordinates (columns of the data), not %d: with fewer, one factor has more parameters than their covariances.",
                 ncol(bounds$lower)), call. = FALSE)
  }
  names <- bounds$labels$coordinates
  columns <- if (is.null(names)) sprintf("Column %d", seq_len(ncol(bounds$lower))) else
    sprintf("Column `%s`", names)
  missing <- bounds$lower == -Inf & bounds$upper == Inf
  for (i in seq_len(ncol(missing))) {
    if (all(missing[, i])) {
      stop(sprintf("%s of the data has no observed value: leave it out.", columns[i]),
           call. = FALSE)
    }
    observed <- unique(cbind(bounds$lower[!missing[, i], i], bounds$upper[!missing[, i], i]))
    if (nrow(observed) == 1) {
      shown <- if (observed[1] == observed[2]) format(observed[1]) else
        sprintf("in [%s, %s]", format(observed[1]), format(observed[2]))
      stop(sprintf("%s of the data is constant (every observed value is %s): its standard deviation cannot be estimated; leave it out.",
                   columns[i], shown), call. = FALSE)
    }
  }
  check_collinear(bounds, columns)
  observed_rows <- sum(rowSums(!missing) > 0)
  if (observed_rows <= ncol(missing)) {
    stop(sprintf("factor_fit() needs more observations than coordinates, not %d for %d: with fewer, the likelihood grows without bound as a standard deviation goes to 0.",
                 observed_rows, ncol(missing)), call. = FALSE)
  }
  bounds
}

# Refuses a column that the others give exactly in the rows observed
# exactly in every column: the likelihood of such data has no maximum (it
# grows as the column's standard deviation goes to 0).
check_collinear <- function(bounds, columns) {
  n <- ncol(bounds$lower)
  complete <- rowSums(bounds$lower == bounds$upper) == n
  if (sum(complete) <= n) return(invisible())
  x <- bounds$lower[complete, , drop = FALSE]
  x <- sweep(x, 2, colMeans(x))
  scale <- sqrt(colMeans(x^2))
  scale[!(scale > 0)] <- 1
  decomposition <- qr(sweep(x, 2, scale, "/"), tol = 1e-9)
  if (decomposition$rank < n) {
    stop(sprintf("%s of the data is a linear combination of the others in the rows observed exactly: its standard deviation would go to 0; leave it out.",
                 columns[decomposition$pivot[decomposition$rank + 1]]), call. = FALSE)
  }
}

# The Ledermann bound: no more parameters in the covariance of a model of q
# factors than the n (n + 1) / 2 of the data, as factanal() requires.
check_factor_count <- function(q, n) {
  if ((n - q)^2 >= n + q) return(invisible(q))
  most <- max(which((n - seq_len(n))^2 >= n + seq_len(n)))
  stop(sprintf("%d factors are too many for %d coordinates: at most %d, so that the model has no more parameters than the covariances of the data.",
               q, n, most), call. = FALSE)
}

# The number of threads: by default getOption("quadmom.threads", 2), and
# never more than the cores parallelly::availableCores() grants (one inside
# a future worker); more than that is capped, with a message.
check_threads <- function(threads) {
  cores <- available_cores()
  if (is.null(threads)) {
    threads <- getOption("quadmom.threads")
    # the default, without the checks of a value given
    if (is.null(threads)) return(if (cores < 2L) cores else 2L)
    if (!valid_threads(threads)) {
      stop("The option `quadmom.threads` must be a whole number of at least 1.",
           call. = FALSE)
    }
    return(as.integer(min(threads, cores)))
  }
  if (!valid_threads(threads)) {
    stop("`threads` must be a whole number of at least 1.", call. = FALSE)
  }
  if (threads > cores) {
    message(sprintf("`threads` = %d is more than the %d core%s available; using %d.",
                    as.integer(threads), cores, plural(cores), cores))
    threads <- cores
  }
  as.integer(threads)
}

valid_threads <- function(threads) {
  is.numeric(threads) && length(threads) == 1 && is.finite(threads) &&
    threads == round(threads) && threads >= 1 && threads <= .Machine$integer.max
}

# Bounds as an N x n double matrix; a vector is one observation, a data frame
# of numeric columns a matrix.
as_observations <- function(x, arg) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1)))) {
      stop(sprintf("`%s` must have numeric columns only.", arg), call. = FALSE)
    }
    x <- as.matrix(x)
  }
  if (!is.numeric(x) || length(dim(x)) > 2 || length(x) == 0) {
    stop(sprintf("`%s` must be a numeric matrix with one row per observation (or a vector, one observation).",
                 arg), call. = FALSE)
  }
  if (is.null(dim(x))) x <- matrix(x, 1, dimnames = list(NULL, names(x)))
  storage.mode(x) <- "double"
  x
}

# NA in both bounds marks a missing coordinate, which has the bounds -Inf and
# Inf; NA in one bound alone is refused.
missing_as_unbounded <- function(lower, upper) {
  missing_lower <- is.na(lower)
  missing_upper <- is.na(upper)
  one_sided <- which(missing_lower != missing_upper, arr.ind = TRUE)
  if (nrow(one_sided) > 0) {
    at <- one_sided[1, ]
    sides <- if (missing_lower[at[1], at[2]]) c("lower", "upper") else c("upper", "lower")
    stop(sprintf("`%s` is missing at row %d, coordinate %d, where `%s` is not: mark a missing coordinate with NA in both.",
                 sides[1], at[1], at[2], sides[2]), call. = FALSE)
  }
  lower[missing_lower] <- -Inf
  upper[missing_upper] <- Inf
  list(lower = lower, upper = upper)
}

# `mu` as an N x n matrix: a vector of length n is every observation's.
check_locations <- function(mu, N, n) {
  ok <- is.numeric(mu) && all(is.finite(mu)) &&
    (if (is.matrix(mu)) identical(dim(mu), c(N, n)) else length(mu) == n)
  if (!ok) {
    stop(sprintf("`mu` must be a numeric vector of %d finite value%s or a %d x %d matrix of them (one row per observation).",
                 n, plural(n), N, n), call. = FALSE)
  }
  if (is.matrix(mu)) {
    storage.mode(mu) <- "double"
    return(mu)
  }
  matrix(as.double(mu), N, n, byrow = TRUE)
}

dims <- function(x) paste(dim(x), collapse = " x ")

`%||%` <- function(x, y) if (is.null(x)) y else x
