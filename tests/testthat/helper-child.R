# Runs an R script in a child R process, so that a crash or an abort fails the
# calling test instead of the test runner. The child gets this process's
# library paths, so it loads the same installed quadmom, and inherits the rest
# of the environment: under `make sanitize` it runs with the same sanitizer
# runtime; under `make valgrind` (QUADMOM_VALGRIND holds the valgrind command)
# it runs under valgrind as well. `env` holds further "NAME=value" settings.
# Returns the exit status and the lines of standard output and error together.
run_child <- function(script, args = character(), env = character()) {
  libs <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  valgrind <- Sys.getenv("QUADMOM_VALGRIND")
  command <- if (nzchar(valgrind)) {
    c(file.path(R.home("bin"), "R"), "-d", shQuote(valgrind), "--vanilla", "--no-echo",
      "-f", shQuote(script), "--args", shQuote(args))
  } else {
    c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script), shQuote(args))
  }
  out <- suppressWarnings(system2(command[1], command[-1], stdout = TRUE, stderr = TRUE,
                                  env = c(libs, env)))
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

# TRUE under `make valgrind`.
under_valgrind <- function() nzchar(Sys.getenv("QUADMOM_VALGRIND"))
