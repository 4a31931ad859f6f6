# Installs the named packages from CRAN when they are missing, into the
# library of tools/user-library.R.
source("tools/user-library.R")
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
for (pkg in setdiff(pkgs, missing)) message("deps: ", pkg, " is installed")
if (length(missing) > 0) {
  message("deps: install.packages(", paste(deparse(missing), collapse = ""), ")")
  install.packages(missing, lib = user_library(), quiet = TRUE, Ncpus = 2)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
