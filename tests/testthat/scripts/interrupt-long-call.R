# Starts a call that runs for minutes and reports whether a user interrupt
# stopped it. Run by test-interrupt.R with the name of the call and a file
# name; this process writes its pid to that file just before the call, and
# the test then sends SIGINT. Prints "interrupted" (or "finished", or the
# error), then the result of an ordinary call made afterwards.
suppressPackageStartupMessages(library(quadmom))
args <- commandArgs(trailingOnly = TRUE)
case <- args[1]
started <- args[2]

long_calls <- list(
  # 4 x 10^6 grid points by 1250 coordinates: 5 x 10^9 interval probabilities
  getprobab = function() {
    points <- 4e6
    coordinates <- 1250
    grid <- list(weights = rep(1 / points, points),
                 nodes = matrix(seq(-3, 3, length.out = points), points, 1))
    getprobab(rep(0, coordinates), rep(1, coordinates), rep(-Inf, coordinates),
              rep(1, coordinates), matrix(0.5, coordinates, 1), grid)
  },
  # 20000 rows of three factors at order 40 on two threads: 10^9 evaluations
  factor_loglik = function() {
    set.seed(1)
    y <- matrix(rnorm(20000 * 6), 20000)
    loadings <- matrix(c(0.6, 0.3, 0.5, 0.2, 0.7, -0.4, 0.5, 0.4, -0.3, 0.6, 0.2, 0.1,
                         0.3, 0.5, 0.6, -0.2, 0.4, 0.5), 6)
    factor_loglik(ifelse(y > 0, y, -Inf), ifelse(y > 0, y, 0), rep(0, 6),
                  seq(0.5, 1, length.out = 6), loadings, order = 40, threads = 2)
  },
  # two sharply loaded factors far past any sensible budget
  gauss_kronrod = function() {
    options(quadmom.max_evaluations = 1e12)
    loadings <- cbind(1, seq(-0.8, 0.6, length.out = 12))
    truncated_moments(-1, 1, seq(-0.5, 0.5, length.out = 12), 0.003, loadings, tol = 1e-15)
  },
  # an easy row, then a row of two sharply loaded factors far past any
  # sensible budget, on two threads: the main thread runs out of rows first
  two_rows = function() {
    options(quadmom.max_evaluations = 1e12)
    # (twelve such coordinates take under a second)
    loadings <- cbind(1, seq(-0.8, 0.6, length.out = 48))
    lower <- rbind(rep(NA, 48), rep(-1, 48))
    factor_loglik(lower, -lower, seq(-0.5, 0.5, length.out = 48), 0.003, loadings,
                  tol = 1e-15, threads = 2)
  },
  # a grid of 1.25 x 10^8 points over three factors
  grid = function() {
    truncated_moments(-1, 1, numeric(3), 1, matrix(0.5, 3, 3), order = 500)
  },
  # the classical sparse grid of level 15 over nine factors: tens of
  # millions of tensor rules to combine before the first point is summed
  sparse_grid = function() {
    truncated_moments(-1, 1, numeric(9), 1, matrix(0.3, 9, 9), level = 15, moments = FALSE)
  }
)

outcome <- tryCatch({
  writeLines(as.character(Sys.getpid()), paste0(started, ".tmp"))
  file.rename(paste0(started, ".tmp"), started)
  long_calls[[case]]()
  "finished"
}, interrupt = function(condition) "interrupted",
error = function(condition) conditionMessage(condition))
cat(outcome, "\n", sep = "")
cat("afterwards:", format(univariatequadmom(1, 0, 8, Inf, 1), digits = 7), "\n")
