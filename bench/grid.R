# Grid building: time and peak memory of mgauss_hermite against the size of
# the grid it returns.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("grid building")
cases <- data.frame(d = c(5L, 6L, 4L, 2L), n = c(10L, 10L, 45L, 1000L))
rows <- lapply(seq_len(nrow(cases)), function(r) {
  d <- cases$d[r]; n <- cases$n[r]
  K <- n^d; bytes <- K * d * 8 + K * 8
  child <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--vanilla", file.path(bench_dir, "grid_child.R"), d, n),
                   stdout = TRUE, env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  v <- as.numeric(strsplit(trimws(child[length(child)]), " +")[[1]])
  # The univariate rule alone (fastGHQuad), where it is cheap enough to repeat.
  rule <- if (n <= 100) time_fast(function() fastGHQuad::gaussHermiteData(n), 0.2) else NA
  say(sprintf("  d=%d n=%d: %.2f s", d, n, v[7]))
  data.frame(d = d, n = n, K = K, result = bytes, time = v[7], rule = rule,
             peak = v[5] - v[4], r_alloc = v[8])
})
grid_results <- do.call(rbind, rows)

section <- c(
  "## A. Grid building (`mgauss_hermite`)", "",
  "Result size = K x d x 8 bytes of nodes + K x 8 bytes of weights. Each grid is",
  "built once in a fresh `Rscript` after a warm-up call. *Peak RSS* is the rise of",
  "the process's peak resident set (VmHWM in /proc/self/status) over the call: what",
  "the operating system sees, every C++ temporary included. *R allocations* is",
  "`bench::bench_memory()` of the same call, which counts only memory allocated through R (the",
  "returned matrices and the univariate rule), not Armadillo's heap temporaries.",
  "Time is the wall-clock time of that one call (system.time).",
  "*Rule* is `fastGHQuad::gaussHermiteData(n)` alone (median of bench::mark runs;",
  "not repeated for n = 1000).", "",
  md_table(data.frame(
    `grid` = sprintf("d=%d, n=%d", grid_results$d, grid_results$n),
    `points K` = format(grid_results$K, big.mark = ","),
    `result size` = fmt_bytes(grid_results$result),
    `time` = fmt_time(grid_results$time),
    `rule` = fmt_time(grid_results$rule),
    `peak RSS` = fmt_bytes(grid_results$peak),
    `peak RSS / result` = sprintf("%.2f", grid_results$peak / grid_results$result),
    `R allocations` = fmt_bytes(grid_results$r_alloc),
    `R alloc / result` = sprintf("%.2f", grid_results$r_alloc / grid_results$result),
    check.names = FALSE)),
  sprintf(paste(
    "Peak memory stays within %.1f-%.1f times the result: the index table (4-byte",
    "entries) and the standard-normal coordinates exist together while the tensor",
    "rule is formed, then the coordinates and the result while the points are mapped.",
    "The d = 2, n = 1000 grid has only 1 million points but its time is almost all",
    "the order-1000 univariate rule (the largest order `mgauss_hermite` builds), whose",
    "Golub-Welsch eigenproblem in fastGHQuad costs O(n^3); the tensor product itself",
    "is the cheap part (compare d = 4, n = 45, with four times as many points)."),
    min(grid_results$peak / grid_results$result), max(grid_results$peak / grid_results$result)),
  "")
save_case("grid", grid_results, section)
