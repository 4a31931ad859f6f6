# Each long call runs in a child R process, which is sent SIGINT once it is
# well into its work; the call must end with R's interrupt condition (not an
# error) within a second or two, and the session must go on.
interrupt_child <- function(case) {
  started <- tempfile("interrupt-started")
  output <- tempfile("interrupt-output")
  on.exit(unlink(c(started, output)))
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  system2(rscript, c("--vanilla", shQuote(test_path("scripts", "interrupt-long-call.R")),
                     case, shQuote(started)),
          stdout = output, stderr = output, env = libs, wait = FALSE)
  wait_for <- function(done, seconds) {
    deadline <- Sys.time() + seconds
    while (!done() && Sys.time() < deadline) Sys.sleep(0.05)
    done()
  }
  lines <- function() if (file.exists(output)) readLines(output, warn = FALSE) else character()
  if (!wait_for(function() file.exists(started), 120)) return(list(started = FALSE))
  pid <- as.integer(readLines(started))
  # The child enters the call right after writing the file; a second later it
  # is deep in its work.
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  stopped <- wait_for(function() any(startsWith(lines(), "afterwards:")), 60)
  seconds <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  if (!stopped) tools::pskill(pid, tools::SIGKILL)
  list(started = TRUE, stopped = stopped, seconds = seconds, output = lines())
}

test_that("long calls stop at a user interrupt, as an interrupt, and the session goes on", {
  skip_on_os("windows")
  # the grid of the last case takes gigabytes, which the sanitizers' and
  # valgrind's shadow memory multiply; and their slowness makes seconds
  # meaningless
  slow <- under_asan() || under_valgrind()
  cases <- c("getprobab", "factor_loglik", "gauss_kronrod", "two_rows",
             if (!slow) c("grid", "sparse_grid"))
  for (case in cases) {
    child <- interrupt_child(case)
    expect_true(child$started, label = case)
    if (!child$started) next
    expect(child$stopped, sprintf("%s went on after the interrupt:\n%s", case,
                                  paste(child$output, collapse = "\n")))
    expect_identical(sanitizer_reports(child$output), character(), label = case)
    expect_true("interrupted" %in% child$output, label = paste(case, child$output[1]))
    expect_true("afterwards: 8.121368 " %in% child$output, label = case)
    if (!slow) expect_lt(child$seconds, 2, label = paste(case, "seconds to stop"))
  }
})
