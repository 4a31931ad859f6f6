# Runs an R script in a child R process, so that a crash or an abort fails the
# calling test instead of the test runner. The child gets this process's
# library paths, so it loads the same installed quadmom, and inherits the rest
# of the environment: under `make sanitize` it runs with the same sanitizer
# runtime. Returns the exit status and the lines
# of standard output and error together.
# `env` holds further "NAME=value" settings for the child.
run_child <- function(script, args = character(), env = character()) {
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script), shQuote(args)),
                                  stdout = TRUE, stderr = TRUE, env = c(libs, env)))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = as.character(out))
}

# Lines of a sanitizer report (AddressSanitizer or UBSan) in a child's output.
sanitizer_reports <- function(output) {
  grep("runtime error|ERROR: AddressSanitizer|SUMMARY: [A-Za-z]+Sanitizer", output,
       value = TRUE)
}

# TRUE when this process runs with AddressSanitizer's runtime preloaded, as
# under `make sanitize`.
under_asan <- function() grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
