# Installs the named packages from CRAN when they are missing.
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
for (pkg in setdiff(pkgs, missing)) message("deps: ", pkg, " is installed")
if (length(missing) > 0) {
  message("deps: install.packages(", paste(deparse(missing), collapse = ""), ")")
  lib <- .libPaths()[1]
  install.packages(missing, lib = lib, quiet = TRUE, Ncpus = 2)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
