# Runs the invariants of tests/testthat/test-invariants.R on the random cases
# 1 to N (the first argument), over one to six factors, against the
# installed quadmom, and reports
# the number of violations and, for each broken invariant, the calls that
# break it (the first few here, all of them in .build/fuzz-violations.txt),
# with the refusals counted by message. Each case runs in a forked process:
# one that takes longer than the second argument (seconds, 60 by default) is
# stopped, and one that crashes is reported; both count as violations.
# Exits non-zero on any violation.
source("tests/testthat/helper-seed.R")
source("tests/testthat/helper-invariants.R")
args <- commandArgs(trailingOnly = TRUE)
count <- as.integer(args[1])
seconds <- if (length(args) > 1) as.numeric(args[2]) else 60

# judge_case() in a child process, stopped after `seconds`.
judge_in_child <- function(case) {
  job <- parallel::mcparallel(judge_case(case), silent = TRUE)
  judged <- parallel::mccollect(job, wait = FALSE, timeout = seconds)
  if (is.null(judged)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    return(list(broken = sprintf("takes longer than %g s", seconds), refusal = NULL))
  }
  judged <- judged[[1]]
  if (inherits(judged, "try-error") || is.null(judged)) {
    return(list(broken = "the process fails or crashes", refusal = NULL))
  }
  judged
}

started <- Sys.time()
broken <- list()
refusals <- character()
for (seed in seq_len(count)) {
  case <- random_case(seed, factors = 1:6)
  judged <- judge_in_child(case)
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
