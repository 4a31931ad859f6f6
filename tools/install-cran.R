# Installs the named packages from CRAN when they are missing, into the
# library of tools/user-library.R. A package already present is never
# installed again (see tools/package-presence.R).
source("tools/user-library.R")
source("tools/package-presence.R")
pkgs <- commandArgs(trailingOnly = TRUE)
missing <- missing_packages(pkgs)
for (pkg in setdiff(pkgs, missing)) message("deps: ", pkg, " is installed")
if (length(missing) > 0) {
  message("deps: install.packages(", paste(deparse(missing), collapse = ""), ")")
  install.packages(missing, lib = user_library(), quiet = TRUE, Ncpus = 2)
  still <- missing_packages(missing)
  if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
}
