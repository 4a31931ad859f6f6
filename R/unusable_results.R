# Warnings for results at a fixed `order` that are not worth a digit: their
# estimated error (against the grid of half the order) is at least the
# result itself, or could not be had at all, where the coarser grid gave
# probability zero or, at order 1, there is no coarser grid. The default
# order = NULL refines an adaptive grid until two grids agree.

is_unusable <- function(scaled_error) !(scaled_error < 1)

warn_unusable <- function(x, scaled_error) {
  if (isTRUE(x$order == 1)) {
    warning(sprintf("truncated_moments(): the %s grid of order 1 has no coarser grid to compare with, so its error is unknown (Inf): the result may have no correct digit; leave `order` at its default, NULL, with `adaptive = TRUE`, which refines the grid to `tol`.",
                    x$method),
            call. = FALSE)
    return(invisible())
  }
  warning(sprintf("truncated_moments(): the %s grid of order %d reached an estimated error of %s (relative to the probability and the truncated standard deviations): the result may have no correct digit; leave `order` at its default, NULL, with `adaptive = TRUE`, which refines the grid to `tol`.",
                  x$method, x$order, format(scaled_error, digits = 2)),
          call. = FALSE)
}

warn_rows_unusable <- function(scaled_error, order, caller) {
  unusable <- which(is_unusable(scaled_error))
  if (length(unusable) == 0) return(invisible())
  if (order == 1) {
    warning(sprintf("%s(): `order` = 1 has no coarser grid to compare with, so the errors of the rows are unknown (Inf): the results may have no correct digit; leave `order` at its default, NULL, which refines each row's grid to `tol`.",
                    caller),
            call. = FALSE)
    return(invisible())
  }
  shown <- utils::head(unusable, 5)
  warning(sprintf("%s(): %d row%s reached an estimated error of 1 or more at `order` = %d (the largest %s, row %d), and may have no correct digit: row%s %s%s; leave `order` at its default, NULL, which refines each row's grid to `tol`.",
                  caller, length(unusable), plural(length(unusable)), order,
                  format(max(scaled_error[unusable]), digits = 2),
                  unusable[which.max(scaled_error[unusable])], plural(length(shown)),
                  paste(shown, collapse = ", "), if (length(unusable) > 5) ", ..." else ""),
          call. = FALSE)
}
