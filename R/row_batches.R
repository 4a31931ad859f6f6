# Rows of the data evaluated away from the whole: in batches, here or on a
# cluster's node. They are evaluated under the settings of the calling
# process, and an error names the row of the whole data.

# `expr` with the option quadmom.max_evaluations at `budget`, the budget of
# the process that asked.
with_budget <- function(budget, expr) {
  old <- options(quadmom.max_evaluations = budget)
  on.exit(options(old))
  expr
}

# `expr`, where an error naming row j of the rows at hand names instead row
# rows[j] of the whole data.
with_rows_named <- function(rows, expr) {
  withCallingHandlers(expr, error = function(e) {
    pattern <- "^Row ([0-9]+) of `lower` and `upper`"
    message <- conditionMessage(e)
    if (grepl(pattern, message)) {
      j <- as.integer(regmatches(message, regexec(pattern, message))[[1]][2])
      e$message <- sub("^Row [0-9]+", sprintf("Row %d", rows[j]), message)
      stop(e)
    }
  })
}

# The results of `compute(args)` for checked arguments of many rows, each
# distinct row (of its bounds and means) computed once and its results
# given to every row like it: a row's results do not depend on the rows
# around it, so they are those of the rows one by one. An error names the
# first row like the one at fault.
each_distinct_row <- function(args, compute) {
  mu <- args$mu
  # means given as one vector are the same in every row
  varies <- nrow(mu) > 0 && any(mu != rep(mu[1, ], each = nrow(mu)))
  distinct <- if (varies) {
    distinct_rows(args$lower, args$upper, mu)
  } else {
    distinct_rows(args$lower, args$upper)
  }
  if (length(distinct$first) == nrow(args$lower)) return(compute(args))
  for (x in c("lower", "upper", "mu")) args[[x]] <- args[[x]][distinct$first, , drop = FALSE]
  take_rows(with_rows_named(distinct$first, compute(args)), distinct$index)
}

# The dimension along which the observations of a result `name` of this
# shape run: the last for the covariances of the moments, else the first.
row_dimension <- function(name, shape) {
  if (name %in% c("cov", "factor_cov")) length(shape) else 1L
}

# The rows `index` of every result in `result`.
take_rows <- function(result, index, name = "") {
  if (is.null(result)) return(NULL)
  if (is.list(result)) {
    return(stats::setNames(lapply(names(result), function(part) {
      take_rows(result[[part]], index, part)
    }), names(result)))
  }
  shape <- dim(result)
  if (is.null(shape)) return(result[index])
  at <- rep(list(TRUE), length(shape))
  at[[row_dimension(name, shape)]] <- index
  do.call(`[`, c(list(result), at, list(drop = FALSE)))
}

# The distinct rows of the matrices `...` (of as many rows) taken side by
# side: `first`, the position of each distinct row's first occurrence, in
# the order of the rows, and `index`, the distinct row of each row. Each
# column's values are numbered (missing values alike, 0 and -0 alike) and
# the numbers packed into as few exact keys as they fit in; a column whose
# values all differ makes every row distinct. Rows of several keys are
# found by sorting, since hashing rows as text costs seconds at a million.
distinct_rows <- function(...) {
  columns <- unlist(lapply(list(...), function(m) {
    lapply(seq_len(ncol(m)), function(j) m[, j])
  }), recursive = FALSE)
  N <- length(columns[[1]])
  every <- list(first = seq_len(N), index = seq_len(N))
  if (N < 2) return(every)
  codes <- vector("list", length(columns))
  sizes <- numeric(length(columns))
  for (j in seq_along(columns)) {
    values <- unique(columns[[j]])
    if (length(values) == N) return(every)
    codes[[j]] <- match(columns[[j]], values) - 1
    sizes[j] <- length(values)
  }
  keys <- packed_keys(codes, sizes)
  if (length(keys) == 1) {
    key <- keys[[1]]
    first <- which(!duplicated(key))
    return(list(first = first, index = match(key, key[first])))
  }
  sorted_at <- do.call(order, keys)
  starts <- c(TRUE, logical(N - 1))
  for (key in keys) {
    x <- key[sorted_at]
    starts[-1] <- starts[-1] | x[-1] != x[-N]
  }
  # order() keeps ties in their order, so a group's first member in the
  # sorted rows is its first occurrence
  group <- integer(N)
  group[sorted_at] <- cumsum(starts)
  first <- sorted_at[starts]
  by_occurrence <- order(first)
  renumbered <- integer(length(first))
  renumbered[by_occurrence] <- seq_along(first)
  list(first = first[by_occurrence], index = renumbered[group])
}

# Numbers from 0 below `sizes` packed into doubles that hold them exactly
# (below 2^53), as few as they fit in.
packed_keys <- function(codes, sizes) {
  keys <- list()
  key <- 0
  span <- 1
  for (j in seq_along(codes)) {
    if (span * sizes[j] > 2^53) {
      keys[[length(keys) + 1]] <- key
      key <- 0
      span <- 1
    }
    key <- key + codes[[j]] * span
    span <- span * sizes[j]
  }
  c(keys, list(key))
}
