# Makes ten thousand failing calls of one kind, or of each kind in turn, and
# prints, per kind, the resident size of the process (VmRSS, kB) after a
# warm-up and after the calls: "<kind> <before> <after>". Run by test-leaks.R
# in child processes. Usage: Rscript failing-calls-memory.R [kind]
# The calls carry arguments of some size, so that a copy left behind by a
# failing call adds up to megabytes; a kind stops early once the process has
# grown by 64 MB.
suppressPackageStartupMessages(library(quadmom))

rss_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*(\\d+) kB$", "\\1", grep("^VmRSS:", status, value = TRUE)))
}

n <- 60
grid <- mgauss_hermite(20, 0, matrix(1), 0)
L <- matrix(0.5, n, 1)
mu <- seq(-1, 1, length.out = n)
sd <- rep(1, n)
lower <- rep(-1, n)
upper <- rep(Inf, n)
singular_sigma <- matrix(c(1, NA, NA, 1), 2)

# Each kind: the failing call and its error message.
kinds <- list(
  # `nodes` is converted last, after copies of every other argument exist.
  conversion = function() getMeanVar(lower, upper, mu, sd, 0.5, L, matrix(0), grid$weights,
                                     matrix("a", 20, 1)),
  # sd is one short: found at the last coordinate of the first grid point,
  # after the n x n accumulator is allocated.
  size = function() getMeanVar(lower, upper, mu, sd[-1], 0.5, L, matrix(0), grid$weights,
                               grid$nodes),
  # base::eigen refuses the NA in Sigma after the 400-point grid is built.
  r_error = function() mgauss_hermite(20, c(0, 0), singular_sigma, 0),
  zero_probability = function() univariatequadmom(1, 0, 40, 50, 1)
)
messages <- c(conversion = "Not compatible with requested type: [type=character; target=double].",
              size = "Mat::operator(): index out of bounds",
              r_error = "infinite or missing values in 'x'",
              zero_probability = "The interval has zero probabiliaty")

selected <- commandArgs(trailingOnly = TRUE)
if (length(selected) == 0) selected <- names(kinds)
for (kind in selected) {
  call <- kinds[[kind]]
  # R's heap is collected every 250 calls, so that it stays at its working size
  # instead of growing towards the gc trigger with the conditions of the
  # calls; what remains is memory outside R's heap.
  fail <- function(times) {
    for (i in seq_len(times)) {
      if (i %% 250 == 0) invisible(gc())
      message <- tryCatch({
        call()
        "<no error>"
      }, error = conditionMessage)
      if (!identical(message, messages[[kind]]))
        stop("the ", kind, " call gave ", encodeString(message, quote = '"'))
    }
  }
  fail(200)
  invisible(gc())
  before <- rss_kb()
  for (chunk in 1:10) {
    fail(1000)
    if (rss_kb() - before > 65536) break
  }
  invisible(gc())
  cat(kind, before, rss_kb(), "\n")
}
