# Runs the invariants of tests/testthat/test-invariants.R on the random cases
# 1 to N (N the first argument) against the installed quadmom, and reports
# the number of violations and, for each broken invariant, the calls that
# break it (the first few here, all of them in .build/fuzz-violations.txt),
# with the refusals counted by message. Exits non-zero on any violation.
source("tests/testthat/helper-invariants.R")
count <- as.integer(commandArgs(trailingOnly = TRUE)[1])
started <- Sys.time()
broken <- list()
refusals <- character()
for (seed in seq_len(count)) {
  case <- random_case(seed)
  judged <- judge_case(case)
  for (what in judged$broken) broken[[what]] <- c(broken[[what]], reproducer(case))
  if (!is.null(judged$refusal)) refusals <- c(refusals, substr(judged$refusal, 1, 100))
  if (seed %% 100 == 0) message("fuzz: ", seed, " of ", count, " cases")
}
shown <- 3
lines <- character()
for (what in names(broken)) {
  cat(sprintf("\n%s: %d cases\n", what, length(broken[[what]])))
  cat(paste0("  ", utils::head(broken[[what]], shown), "\n"), sep = "")
  lines <- c(lines, paste0(what, "\t", broken[[what]]))
}
if (length(refusals) > 0) {
  cat("\nrefusals (not violations):\n")
  counts <- sort(table(refusals), decreasing = TRUE)
  cat(sprintf("  %5d %s\n", as.integer(counts), names(counts)), sep = "")
}
dir.create(".build", showWarnings = FALSE)
writeLines(lines, ".build/fuzz-violations.txt")
violations <- sum(lengths(broken))
cat(sprintf("\nfuzz: %d cases, %d violations in %d kinds, %d refusals, %.0f s\n",
            count, violations, length(broken), length(refusals),
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
cat("fuzz: every violation is in .build/fuzz-violations.txt\n")
quit(status = if (violations > 0) 1 else 0)
