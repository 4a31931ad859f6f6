# A grid that cannot fit in the memory this process may take (the test sets
# ulimit -v): the call must fail with an error that names the size, and the
# session go on.
suppressPackageStartupMessages(library(quadmom))
message <- tryCatch({
  truncated_moments(-1, 1, numeric(3), 1, matrix(0.5, 3, 3), order = 500)
  "finished"
}, error = conditionMessage)
cat(message, "\n", sep = "")
cat("afterwards:", format(univariatequadmom(1, 0, 8, Inf, 1), digits = 7), "\n")
