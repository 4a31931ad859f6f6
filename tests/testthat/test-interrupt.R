test_that("a long getprobab() call stops at a user interrupt and the session goes on", {
  skip_on_os("windows")
  started <- tempfile("interrupt-started")
  output <- tempfile("interrupt-output")
  on.exit(unlink(c(started, output)))
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  system2(rscript, c("--vanilla", shQuote(test_path("scripts", "interrupt-long-call.R")),
                     shQuote(started)),
          stdout = output, stderr = output, env = libs, wait = FALSE)

  # Guards against a child that never starts or never stops; not timings.
  wait_for <- function(done, seconds) {
    deadline <- Sys.time() + seconds
    while (!done() && Sys.time() < deadline) Sys.sleep(0.1)
    done()
  }
  lines <- function() if (file.exists(output)) readLines(output, warn = FALSE) else character()
  expect_true(wait_for(function() file.exists(started), 120))
  skip_if_not(file.exists(started), "the child did not start")
  pid <- as.integer(readLines(started))
  # The child enters the call right after writing the file; a second later it
  # is in the loop over the grid.
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  # Uninterrupted, the call would run for many minutes.
  stopped <- wait_for(function() any(startsWith(lines(), "afterwards:")), 60)
  if (!stopped) tools::pskill(pid, tools::SIGKILL)
  expect(stopped, paste0("the call went on after the interrupt:\n",
                         paste(lines(), collapse = "\n")))
  out <- lines()
  expect_identical(sanitizer_reports(out), character())
  expect_true("interrupted" %in% out)
  expect_true("afterwards: 8.121368 " %in% out)
})
