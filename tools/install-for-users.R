# Copies an installed package (the directory given as the argument, as left by
# R CMD INSTALL) into the library of tools/user-library.R, so that library()
# finds it, with its vignettes, in any R session of this machine.
source("tools/user-library.R")
from <- commandArgs(trailingOnly = TRUE)[1]
lib <- user_library()
unlink(file.path(lib, basename(from)), recursive = TRUE)
if (!file.copy(from, lib, recursive = TRUE)) stop("could not copy ", from, " into ", lib)
message("install: ", basename(from), " is installed in ", lib)
