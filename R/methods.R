# Methods for "truncated_moments" results.

#' @param x A `"truncated_moments"` object.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#' @rdname truncated_moments
#' @export
print.truncated_moments <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  n <- length(x$mean)
  cat(sprintf("Truncated moments of %d coordinate%s (%sGauss-Hermite order %d, %d grid point%s)\n",
              n, if (n == 1) "" else "s", if (x$adaptive) "adaptive " else "", x$order,
              x$points,
              if (x$points == 1) "" else "s"))
  cat("Probability of the rectangle: ", format(x$prob, digits = digits), "\n\n", sep = "")
  cat("Mean:\n")
  print(x$mean, digits = digits)
  cat("\nCovariance:\n")
  print(x$cov, digits = digits)
  invisible(x)
}
