test_that("a grid too large for memory is reported as such, naming its size", {
  skip_on_os("windows")
  # the sanitizers and valgrind reserve more address space than any limit
  skip_if(under_asan() || under_valgrind(), "address space limits do not apply")
  script <- test_path("scripts", "out-of-memory.R")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  rscript <- file.path(R.home("bin"), "Rscript")
  # 2 GB of address space: R starts, a grid of 1.25e8 points over three
  # factors does not fit
  out <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf(
    "ulimit -v 2000000; %s %s --vanilla %s", libs, shQuote(rscript), shQuote(script)))),
    stdout = TRUE, stderr = TRUE))
  expect_true(paste0("out of memory: a grid of 1.25e+08 points over 3 factors was asked for ",
                     "(about 7630 MB); lower `order`.") %in% out,
              label = paste(out, collapse = "\n"))
  expect_true("afterwards: 8.121368 " %in% out)
})
