# Starts a call of getprobab() over a grid so large that it runs for minutes,
# and reports whether a user interrupt stopped it. Run by test-interrupt.R,
# which sends SIGINT once this process has written its pid to the file named
# by the first argument, just before the call. Prints "interrupted" (or
# "finished"), then the result of an ordinary call made afterwards.
suppressPackageStartupMessages(library(quadmom))
started <- commandArgs(trailingOnly = TRUE)[1]

# 4 x 10^6 grid points by 1250 coordinates: 5 x 10^9 interval probabilities,
# minutes of work, with a look for an interrupt every 4096 points, about a
# thousandth of that (5 x 10^6 probabilities, a fraction of a second).
points <- 4e6
coordinates <- 1250
grid <- list(weights = rep(1 / points, points),
             nodes = matrix(seq(-3, 3, length.out = points), points, 1))
mu <- rep(0, coordinates)
sd <- rep(1, coordinates)
lower <- rep(-Inf, coordinates)
upper <- rep(1, coordinates)
loadings <- matrix(0.5, coordinates, 1)

outcome <- tryCatch({
  writeLines(as.character(Sys.getpid()), paste0(started, ".tmp"))
  file.rename(paste0(started, ".tmp"), started)
  getprobab(mu, sd, lower, upper, loadings, grid)
  "finished"
}, interrupt = function(condition) "interrupted")
cat(outcome, "\n", sep = "")
cat("afterwards:", format(univariatequadmom(1, 0, 8, Inf, 1), digits = 7), "\n")
