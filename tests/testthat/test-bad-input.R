test_that("every routine returns or raises an R error for each bad argument", {
  progress <- tempfile("sweep-progress")
  on.exit(unlink(progress))
  child <- run_child(test_path("scripts", "bad-input-sweep.R"), progress)
  last_call <- if (file.exists(progress)) tail(readLines(progress), 1) else "<none>"
  expect(child$status == 0,
         sprintf("the sweep ended with status %d during %s:\n%s", child$status, last_call,
                 paste(tail(child$output, 30), collapse = "\n")))
  expect_identical(sanitizer_reports(child$output), character())
  expect_false(any(grepl("unexpected outcomes", child$output, fixed = TRUE)))
  expect_true("reference results unchanged" %in% child$output)

  counts <- regmatches(child$output, regexec("^calls=(\\d+) errors=(\\d+) skipped=(\\d+)$",
                                             child$output))
  counts <- as.integer(unlist(Filter(length, counts))[-1])
  expect_length(counts, 3)
  skip_if(length(counts) != 3, "the sweep gave no counts")
  # 37 arguments over the nine routines, 56 bad values each, plus one extra
  # argument to rcpparma_hello_world.
  expect_identical(counts[1], 37L * 56L + 1L)
  expect_gt(counts[2], 0L)
  expect_identical(counts[3], 0L)
  message(sprintf("bad-input sweep: %d calls, %d errors, %d values returned",
                  counts[1], counts[2], counts[1] - counts[2]))
})
