# Methods for the results of factor_loglik() and conditional_moments():
# compact printing, and a table with one row per observation.

#' Print and tabulate log-likelihoods and conditional moments
#'
#' `print()` shows the sum of the log-likelihood contributions of
#' [factor_loglik()] with its estimated error, the first `n` contributions
#' and which derivatives the result carries; for [conditional_moments()] the
#' first `n` rows of the factor means and of the conditional means.
#' `as.data.frame()` of a `"conditional_moments"` result has one row per
#' observation and the columns `log_prob`, `error`, then `factor_mean.<k>`
#' and `factor_sd.<k>` for each factor and `mean.<i>` for each coordinate
#' (named by the names of the factors and coordinates, or numbered).
#'
#' @param x A `"factor_loglik"` or `"conditional_moments"` object.
#' @param digits Significant digits to show.
#' @param n Number of observations to show.
#' @param row.names,optional As for [base::as.data.frame()]; by default the
#'   names of the observations.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame.
#' @name conditional_moments-methods
#' @examples
#' lower <- rbind(c(-Inf, 0.4, 1), c(0, -Inf, NA))
#' upper <- rbind(c(0, 0.4, Inf), c(Inf, 0, NA))
#' ll <- factor_loglik(lower, upper, c(0, 0, 0), 0.6, c(0.8, 0.6, 0.7), score = TRUE)
#' ll
#' cm <- conditional_moments(lower, upper, c(0, 0, 0), 0.6, c(0.8, 0.6, 0.7))
#' as.data.frame(cm)
NULL

#' @rdname conditional_moments-methods
#' @export
print.factor_loglik <- function(x, digits = max(3L, getOption("digits") - 3L), n = 6L, ...) {
  values <- as.vector(x)
  names(values) <- names(x)
  cat(sprintf("Log-likelihood of %d observation%s: %s (estimated error %s)\n",
              length(values), plural(length(values)), format(sum(values), digits = digits),
              format(sum(attr(x, "error")), digits = 2)))
  show_rows(values, n, digits)
  score <- attr(x, "score")
  if (!is.null(score)) {
    cat(sprintf("Derivatives (attribute \"score\") with respect to %s\n",
                enumerate(sprintf("`%s`", names(score)))))
  }
  invisible(x)
}

#' @rdname conditional_moments-methods
#' @export
print.conditional_moments <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      n = 6L, ...) {
  rows <- nrow(x$mean)
  cat(sprintf("Moments given the data of %d observation%s, %d coordinate%s, %d factor%s\n",
              rows, plural(rows), ncol(x$mean), plural(ncol(x$mean)), ncol(x$factor_mean),
              plural(ncol(x$factor_mean))))
  cat(sprintf("Log-likelihood: %s (estimated error %s)\n",
              format(sum(x$log_prob), digits = digits), format(sum(x$error), digits = 2)))
  cat("\nFactor means:\n")
  show_rows(x$factor_mean, n, digits)
  cat("\nMeans of the coordinates:\n")
  show_rows(x$mean, n, digits)
  invisible(x)
}

#' @rdname conditional_moments-methods
#' @export
as.data.frame.conditional_moments <- function(x, row.names = rownames(x$mean),
                                              optional = FALSE, ...) {
  factors <- labels_or_numbers(colnames(x$factor_mean), ncol(x$factor_mean))
  coordinates <- labels_or_numbers(colnames(x$mean), ncol(x$mean))
  factor_sd <- sqrt(pmax(apply(x$factor_cov, 3, diag), 0))
  factor_sd <- matrix(factor_sd, nrow(x$mean), byrow = ncol(x$factor_mean) > 1)
  columns <- c(list(log_prob = unname(x$log_prob), error = unname(x$error)),
               stats::setNames(split_columns(x$factor_mean), paste0("factor_mean.", factors)),
               stats::setNames(split_columns(factor_sd), paste0("factor_sd.", factors)),
               stats::setNames(split_columns(x$mean), paste0("mean.", coordinates)))
  data.frame(columns, row.names = row.names, check.names = FALSE)
}

labels_or_numbers <- function(labels, count) labels %||% as.character(seq_len(count))

split_columns <- function(x) lapply(seq_len(ncol(x)), function(k) unname(x[, k]))

# The first `n` rows (or elements) of `x`, and how many were left out.
show_rows <- function(x, n, digits) {
  total <- NROW(x)
  shown <- min(total, max(0, n))
  part <- if (is.matrix(x)) x[seq_len(shown), , drop = FALSE] else x[seq_len(shown)]
  print(part, digits = digits)
  if (total > shown) {
    cat(sprintf("# ... %d more observation%s\n", total - shown, plural(total - shown)))
  }
}
