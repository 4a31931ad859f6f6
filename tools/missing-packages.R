# Which of the R packages named on the command line are missing from every
# library, printed on one line. See tools/package-presence.R for what counts
# as present.
source("tools/package-presence.R")
cat(missing_packages(commandArgs(trailingOnly = TRUE)))
