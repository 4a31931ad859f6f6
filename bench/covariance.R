# truncated_moments() with the mean and covariance at large n, one and two
# factors, the default tolerance: the time of each call and the rise of its
# process's peak memory against the size of the covariance it returns, each
# call in a fresh process (covariance_child.R). Beside each call, the time R
# takes to fill a matrix of the covariance's size in the same process: on
# this machine a fresh page costs far more than its arithmetic, and that fill
# is the speed of memory that the call is held to.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("covariance at large n")
# the default of two threads, and one thread at the largest n as the baseline
cases <- data.frame(n = c(1000L, 4000L, 16000L, 16000L, 1000L, 4000L),
                    q = c(1L, 1L, 1L, 1L, 2L, 2L), threads = c(2L, 2L, 2L, 1L, 2L, 2L))
rows <- lapply(seq_len(nrow(cases)), function(r) {
  child <- system2(file.path(R.home("bin"), "Rscript"),
                   c("--vanilla", file.path(bench_dir, "covariance_child.R"), cases$n[r],
                     cases$q[r], cases$threads[r]),
                   stdout = TRUE, env = paste0("R_LIBS=", Sys.getenv("R_LIBS")))
  v <- strsplit(trimws(child[length(child)]), " +")[[1]]
  x <- as.numeric(v[1:10])
  say(sprintf("  n=%d q=%d, %s thread(s): %.2f s (fill %.2f s), peak rise %.2fx the covariance",
              x[1], x[2], v[12], x[4], x[10], (x[8] - x[7]) / x[9]))
  data.frame(n = x[1], q = x[2], threads = as.integer(v[12]), points = x[3], time = x[4],
             user = x[5], system = x[6], peak = x[8] - x[7], result = x[9], fill = x[10],
             method = gsub("_", " ", v[11]))
})
covariance_results <- do.call(rbind, rows)
at <- function(n, q, threads = 2L) {
  r <- covariance_results
  r[r$n == n & r$q == q & r$threads == threads, ]
}
growth <- at(16000, 1)$time / at(4000, 1)$time
largest <- at(16000, 1)
one_thread <- at(16000, 1, 1L)
# at the largest n, where the fixed costs of a process no longer count
peak_ratio <- largest$peak / largest$result
covariance_summary <- list(results = covariance_results, growth = growth,
                           time_16000 = largest$time, fill_16000 = largest$fill,
                           time_16000_one_thread = one_thread$time,
                           peak_ratio = peak_ratio)

r <- covariance_results
section <- c(
  "## N. The covariance at large n", "",
  "`truncated_moments()` (default tolerance) on coordinates of their own location, spread,",
  "loadings and bounds (the model of section E, with two correlated factors where q = 2),",
  "each call once in a fresh `Rscript`. *peak rise* is the rise of the process's peak",
  "resident memory (VmHWM) over the call, every temporary included; *covariance* is the",
  "n x n result (8 n^2 bytes). *fill* is `matrix(1, n, n)` in the same process once the",
  "result is freed: memory of the same size, as fresh, at R's own speed. The error",
  "matrix `error$cov` is not formed by the call (see NEWS). *threads* is the argument of",
  "that name: two, the default, and one at n = 16,000 for comparison.", "",
  md_table(data.frame(
    n = format(r$n, big.mark = ","), factors = r$q, threads = r$threads, points = r$points,
    method = r$method,
    time = fmt_time(r$time), `user + system` = sprintf("%.2f + %.2f s", r$user, r$system),
    fill = fmt_time(r$fill), `time / fill` = ifelse(r$fill >= 0.01, sprintf("%.1fx", r$time / r$fill), "-"),
    covariance = fmt_bytes(r$result), `peak rise` = fmt_bytes(r$peak),
    `peak / covariance` = sprintf("%.2f", r$peak / r$result), check.names = FALSE)),
  sprintf(paste("From n = 4000 to 16,000 (one factor) the time grows %.1fx (target <= 17x;",
                "n^2 is 16x); at n = 16,000 it is %s (target <= 3 s), %.1fx the fill of a",
                "matrix of its size, and %.1fx faster than on one thread (%s); its peak memory",
                "is %.3fx the covariance, %s beyond it (target: the result plus one block)."),
          growth, fmt_time(largest$time), largest$time / largest$fill,
          one_thread$time / largest$time, fmt_time(one_thread$time), peak_ratio,
          fmt_bytes(largest$peak - largest$result)),
  "")
save_case("covariance", covariance_summary, section)
