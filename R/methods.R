# Methods for "truncated_moments" results: print(), format(), summary() and
# as.data.frame(). A result may lack `log_prob`, `lower` and `upper`, and has
# `mean` and `cov` NULL when only the probability was computed.

#' Print, summarise and tabulate truncated moments
#'
#' Methods for the results of [truncated_moments()]. `print()` shows the
#' probability of the rectangle, the truncated mean and the truncated
#' covariance; for more than 20 coordinates it shows the first 10 means and
#' the top-left block of the covariance that fits the width of the console,
#' and says how many were left out, as a tibble does. `format()` gives the
#' same text as a character vector, one element per line.
#'
#' `summary()` gives the probability with its logarithm, the grid used and
#' a table of the coordinates; `as.data.frame()` gives that table, one row
#' per coordinate, with the columns
#'   * `coordinate`: the name of the coordinate, or its index as text when
#'     the result has no names;
#'   * `lower`, `upper`: the bounds of the rectangle, when the result carries
#'     them;
#'   * `mean`, `sd`: the truncated mean and standard deviation, when the
#'     result has moments.
#'
#' A probability below the smallest normal double (about 2.2e-308) is shown
#' from its logarithm, `log_prob`, when the result has one, since the
#' probability itself may have underflowed to 0.
#'
#' @param x,object A `"truncated_moments"` object (for
#'   `print.summary.truncated_moments()`, a `"summary.truncated_moments"`
#'   object).
#' @param digits Significant digits to show.
#' @param n Number of coordinates to show: by default all of them when there
#'   are at most 20, and otherwise the first 10.
#' @param row.names,optional As for [base::as.data.frame()]: `NULL` or row
#'   names for the table; `optional` is ignored.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `format()` a character vector of
#'   lines; `summary()` an object of class `"summary.truncated_moments"`, a
#'   list with `prob`, `log_prob` (`NULL` when the result has none),
#'   `order`, `adaptive`, `points`, `n` (the number of coordinates) and
#'   `coordinates` (the table of `as.data.frame()`); `as.data.frame()` a data
#'   frame.
#' @family moments
#' @name truncated_moments-methods
#' @examples
#' m <- factor_model
#' tm <- truncated_moments(m$lower, m$upper, m$mu, m$sd, m$loadings,
#'                         m$latent_mean, m$latent_cov)
#' tm
#' summary(tm)
#' as.data.frame(tm)
#'
#' # 50 coordinates: the first 10 means and a block of the covariance
#' big <- truncated_moments(-1, 1, numeric(50), 1, matrix(0.5, 50))
#' big
#' print(big, n = 3)
NULL

#' @rdname truncated_moments-methods
#' @export
print.truncated_moments <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    n = NULL, ...) {
  cat(format(x, digits = digits, n = n), sep = "\n")
  invisible(x)
}

#' @rdname truncated_moments-methods
#' @export
format.truncated_moments <- function(x, digits = max(3L, getOption("digits") - 3L),
                                     n = NULL, ...) {
  total <- result_size(x)
  shown <- coordinates_shown(total, n)
  lines <- c(header_line(x, total, moments = !is.null(x$mean)),
             probability_line(x, digits, with_log = FALSE))
  if (is.null(x$mean)) return(c(lines, error_line(x)))
  c(lines,
    "", "Mean:", printed(x$mean[seq_len(shown)], digits), more_coordinates(total - shown),
    "", "Covariance:", covariance_lines(x$cov, shown, digits), error_line(x))
}

#' @rdname truncated_moments-methods
#' @export
summary.truncated_moments <- function(object, ...) {
  structure(list(prob = object$prob, log_prob = object$log_prob, order = object$order,
                 adaptive = object$adaptive, points = object$points,
                 n = result_size(object), coordinates = as.data.frame(object)),
            class = "summary.truncated_moments")
}

#' @rdname truncated_moments-methods
#' @export
print.summary.truncated_moments <- function(x,
                                            digits = max(3L, getOption("digits") - 3L),
                                            n = NULL, ...) {
  shown <- coordinates_shown(x$n, n)
  table <- x$coordinates[seq_len(shown), , drop = FALSE]
  moments <- "mean" %in% names(x$coordinates)
  cat(header_line(x, x$n, moments), probability_line(x, digits, with_log = TRUE), "",
      "Coordinates:", printed(table, digits, row.names = FALSE),
      more_coordinates(x$n - shown), sep = "\n")
  invisible(x)
}

#' @rdname truncated_moments-methods
#' @export
as.data.frame.truncated_moments <- function(x, row.names = NULL, optional = FALSE, ...) {
  total <- result_size(x)
  columns <- list(coordinate = coordinate_labels(x, total))
  if (!is.null(x$lower)) columns$lower <- rep_len(as.double(x$lower), total)
  if (!is.null(x$upper)) columns$upper <- rep_len(as.double(x$upper), total)
  if (!is.null(x$mean)) {
    columns$mean <- unname(x$mean)
    # A variance can compute as a rounding-level negative number when the
    # rectangle is very narrow; its standard deviation is 0.
    columns$sd <- sqrt(pmax(diag(x$cov), 0))
  }
  data.frame(columns, row.names = row.names, stringsAsFactors = FALSE)
}

# The number of coordinates, from the moments or else from the bounds; 0 when
# the result has neither.
result_size <- function(x) {
  for (part in list(x$mean, x$lower, x$upper)) {
    if (!is.null(part)) return(length(part))
  }
  0L
}

# The names of the coordinates, from the first part of the result that has
# them, or else their indices as text.
coordinate_labels <- function(x, total) {
  for (labels in list(names(x$mean), rownames(x$cov), names(x$lower), names(x$upper))) {
    if (length(labels) == total) return(labels)
  }
  as.character(seq_len(total))
}

# How many coordinates to show: `n` when given, else all of up to 20, else 10.
coordinates_shown <- function(total, n) {
  if (is.null(n)) n <- if (total <= 20) total else 10
  min(total, max(0, n))
}

# The first line of print() and summary(): what was computed, for how many
# coordinates, on which grid.
header_line <- function(x, total, moments) {
  points <- sprintf("%d grid point%s", x$points,
                    if (identical(as.numeric(x$points), 1)) "" else "s")
  grid <- if (is.null(x$order) || is.na(x$order)) {
    paste0(if (is.null(x$method)) "" else paste0(x$method, ", "), points)
  } else {
    sprintf("%sGauss-Hermite order %d, %s", if (isTRUE(x$adaptive)) "adaptive " else "",
            x$order, points)
  }
  what <- if (moments) "Truncated moments of" else "Rectangle in"
  sprintf("%s %d coordinate%s (%s)", what, total, if (total == 1) "" else "s", grid)
}

# The probability, written from its logarithm when it is below the normal
# range of doubles and the result has one; `with_log` adds the logarithm.
probability_line <- function(x, digits, with_log) {
  has_log <- !is.null(x$log_prob)
  underflow <- has_log && x$prob < .Machine$double.xmin
  prob <- if (underflow) format_from_log(x$log_prob, digits) else format(x$prob, digits = digits)
  log_part <- if (has_log && (with_log || underflow)) {
    sprintf(" (log %s)", format(x$log_prob, digits = digits))
  }
  paste0("Probability of the rectangle: ", prob, log_part)
}

# The estimated errors, when the result has them: of the probability, and
# the largest of the mean and of the covariance.
error_line <- function(x) {
  if (is.null(x$error) || is.na(x$error$prob)) return(NULL)
  parts <- c(sprintf("probability %s", format(x$error$prob, digits = 2)),
             if (!is.null(x$error$mean)) {
               c(sprintf("mean %s", format(max(x$error$mean), digits = 2)),
                 sprintf("covariance %s", format(max(x$error$cov), digits = 2)))
             })
  paste0("Estimated error: ", paste(parts, collapse = ", "))
}

# exp(log_value) in scientific notation, for values beyond the range of
# doubles.
format_from_log <- function(log_value, digits) {
  if (!is.finite(log_value)) return(format(exp(log_value)))
  exponent <- floor(log_value / log(10))
  mantissa <- signif(exp(log_value - exponent * log(10)), digits)
  if (mantissa >= 10) {
    mantissa <- mantissa / 10
    exponent <- exponent + 1
  }
  paste0(format(mantissa, digits = digits), "e", if (exponent < 0) "-" else "+",
         formatC(abs(exponent), width = 2, flag = "0"))
}

printed <- function(value, digits, ...) {
  utils::capture.output(print(value, digits = digits, ...))
}

more_coordinates <- function(hidden) {
  if (hidden > 0) sprintf("# ... %d more coordinate%s", hidden, if (hidden == 1) "" else "s")
}

# The covariance in full when every coordinate is shown; otherwise the block
# of its first `shown` rows and as many of its first columns as print without
# wrapping, and a line counting what was left out.
covariance_lines <- function(cov, shown, digits) {
  total <- nrow(cov)
  if (shown == total) return(printed(cov, digits))
  rows <- seq_len(shown)
  for (columns in rev(seq_len(max(shown, 1)))) {
    lines <- printed(cov[rows, seq_len(columns), drop = FALSE], digits)
    if (length(lines) <= shown + 1) break
  }
  c(lines, sprintf("# ... %d more row%s and %d more column%s", total - shown,
                   if (total - shown == 1) "" else "s", total - columns,
                   if (total - columns == 1) "" else "s"))
}
