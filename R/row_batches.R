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
  distinct <- distinct_rows(args$lower, args$upper, args$mu)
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
# the order of the rows, and `index`, the distinct row of each row. Found by
# sorting, since hashing the rows as text costs seconds at a million rows;
# missing values are alike, and the columns are compared one at a time.
distinct_rows <- function(...) {
  columns <- unlist(lapply(list(...), function(m) {
    lapply(seq_len(ncol(m)), function(j) m[, j])
  }), recursive = FALSE)
  N <- length(columns[[1]])
  if (N < 2) return(list(first = seq_len(N), index = seq_len(N)))
  sorted_at <- do.call(order, columns)
  starts <- c(TRUE, logical(N - 1))
  for (column in columns) {
    x <- column[sorted_at]
    differ <- x[-1] != x[-N]
    unknown <- is.na(differ)
    differ[unknown] <- xor(is.na(x[-1]), is.na(x[-N]))[unknown]
    starts[-1] <- starts[-1] | differ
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
