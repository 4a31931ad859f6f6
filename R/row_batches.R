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
