# Installs the named packages from CRAN when they are missing.
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
for (pkg in setdiff(pkgs, missing)) message("deps: ", pkg, " is installed")
if (length(missing) > 0) {
  message("deps: install.packages(", paste(deparse(missing), collapse = ""), ")")
  # The site library when it is writable (as root), else the user's library;
  # never the checkout's own library, which holds only quadmom itself.
  candidates <- c(.Library.site, Sys.getenv("R_LIBS_USER"))
  candidates <- candidates[nzchar(candidates)]
  lib <- Find(function(path) dir.exists(path) && file.access(path, 2) == 0, candidates)
  if (is.null(lib)) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  install.packages(missing, lib = lib, quiet = TRUE, Ncpus = 2)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
