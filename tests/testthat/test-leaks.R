test_that("ten thousand failing calls of each kind leave the resident size as it was", {
  skip_on_os("windows")  # the resident size is read from /proc/self/status
  skip_if_not(file.exists("/proc/self/status"))
  # valgrind's allocator does not give a comparable resident size, and forty
  # thousand calls under it take too long; memcheck itself checks the calls
  # of the other tests.
  skip_if(under_valgrind(), "resident size is not measured under valgrind")
  env <- character()
  # AddressSanitizer holds freed blocks in a quarantine of up to 256 MB before
  # reusing them, which would read as growth; without it the figures measure
  # the package's allocations again.
  if (under_asan()) {
    env <- paste0("ASAN_OPTIONS=", shQuote(paste0(Sys.getenv("ASAN_OPTIONS"),
                                                  ":quarantine_size_mb=0")))
  }
  kinds <- c("conversion", "size", "r_error", "zero_probability")
  script <- test_path("scripts", "failing-calls-memory.R")
  # One child per kind, two at a time.
  children <- parallel::mclapply(kinds, function(kind) run_child(script, kind, env),
                                 mc.cores = 2L)
  for (i in seq_along(kinds)) {
    child <- children[[i]]
    expect(child$status == 0,
           sprintf("the %s calls ended with status %d:\n%s", kinds[i], child$status,
                   paste(tail(child$output, 20), collapse = "\n")))
    expect_identical(sanitizer_reports(child$output), character())
    line <- grep(paste0("^", kinds[i], " \\d+ \\d+ ?$"), child$output, value = TRUE)
    expect_length(line, 1)
    if (length(line) != 1) next
    kb <- as.numeric(strsplit(trimws(line), " ")[[1]][2:3])
    message(sprintf("failing calls (%s): VmRSS %d kB before, %d kB after 10000 calls",
                    kinds[i], kb[1], kb[2]))
    # A leak of 300 bytes a call would already exceed this.
    expect_lt(kb[2] - kb[1], 3072)
  }
})
