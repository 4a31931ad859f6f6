# Runs the test suite against the installed package and ends with the line
# "N passed, N failed[, N skipped]" (counting expectations); the exit status
# is non-zero when anything failed.
library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "quadmom",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
skipped <- sum(results$skipped)
passed <- sum(results$nb) - sum(results$failed) - skipped
line <- sprintf("%d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat(line, "\n", sep = "")
quit(status = if (failed > 0) 1 else 0)
