# One truncated_moments() call with the mean and covariance at n coordinates
# over q factors, in a fresh process: its time and the rise of the process's
# peak resident memory (VmHWM), then, with the result freed, the time R takes
# to fill a new n x n matrix (memory of the same size, as fresh). Run by
# covariance.R as  Rscript covariance_child.R <n> <q> <threads>
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- args[1]; q <- args[2]; threads <- args[3]
suppressPackageStartupMessages(library(quadmom))
hwm <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
# coordinates of their own location, spread, loadings and bounds
set.seed(7)
loadings <- matrix(stats::runif(n * q, 0.3, 0.9), n, q)
mu <- stats::runif(n, -0.5, 0.5)
sd <- stats::runif(n, 0.5, 1.5)
latent_cov <- if (q == 1) matrix(1.3) else matrix(c(1.3, 0.4, 0.4, 0.9), 2)
latent_mean <- rep(0.2, q)
centre <- drop(mu + loadings %*% latent_mean)
spread <- sqrt(rowSums((loadings %*% chol(latent_cov))^2) + sd^2)
kind <- seq_len(n) %% 3
lower <- ifelse(kind == 1, -Inf, centre - stats::runif(n, 0.5, 1.5) * spread)
upper <- ifelse(kind == 0, Inf, centre + stats::runif(n, 0.5, 1.5) * spread)
call <- function(at) {
  truncated_moments(lower[at], upper[at], mu[at], sd[at], loadings[at, , drop = FALSE],
                    latent_mean, latent_cov, threads = threads)
}
invisible(call(1:5))
invisible(gc())
before <- hwm()
t <- system.time(r <- call(seq_len(n)), gcFirst = FALSE)
after <- hwm()
points <- r$points
method <- r$method
rm(r)
invisible(gc())
fill <- system.time(z <- matrix(1, n, n), gcFirst = FALSE)[["elapsed"]]
cat(sprintf("%d %d %d %.6f %.6f %.6f %.0f %.0f %.0f %.6f %s %d\n", n, q, as.integer(points),
            t[["elapsed"]], t[["user.self"]], t[["sys.self"]], before, after, 8 * n^2, fill,
            gsub(" ", "_", method), threads))
