# Helpers shared by the benchmark cases: where the results go, timing, model
# set-up, the quadmom pipeline, independent reference integrals and markdown
# output. Every case file sources this file first and runs on its own:
# `Rscript bench/<case>.R` after `make install`.

# ---- set-up and results -------------------------------------------------------

# The directory of the benchmark files: that of the script Rscript runs.
bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
suppressPackageStartupMessages(library(quadmom))
set.seed(1)

# Where each case saves its results: the directory run.R names in
# QUADMOM_BENCH_OUT, else bench/out.
results_dir <- function() {
  dir <- Sys.getenv("QUADMOM_BENCH_OUT", file.path(bench_dir, "out"))
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  dir
}

# Saves a case's results (a data frame or list, read by run.R for the targets
# and the summary) and its section of RESULTS.md, and prints the section.
save_case <- function(name, results, section) {
  saveRDS(list(results = results, section = section),
          file.path(results_dir(), paste0(name, ".rds")))
  cat(section, sep = "\n")
  invisible(results)
}

# The saved results of a case, or NULL when it has not run.
read_case <- function(name) {
  path <- file.path(results_dir(), paste0(name, ".rds"))
  if (file.exists(path)) readRDS(path) else NULL
}

# Seconds a slow peer may take before it is stopped.
peer_limit <- 60
# pmvnorm pushed to a tighter accuracy than its default.
gb_tight <- mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-5)

# ---- mvtnorm with lpmvnorm() ---------------------------------------------------

# lpmvnorm() and its relatives came with mvtnorm 1.2. An older installed
# mvtnorm is left alone: the current one is installed once into a library of
# the benchmark's own (kept between runs) and loaded from there.
load_current_mvtnorm <- function() {
  if (utils::packageVersion("mvtnorm") >= "1.2") return("installed")
  lib <- file.path(results_dir(), "mvtnorm-lib")
  dir.create(lib, showWarnings = FALSE)
  have <- tryCatch(utils::packageVersion("mvtnorm", lib.loc = lib), error = function(e) NULL)
  if (is.null(have) || have < "1.2") utils::install.packages("mvtnorm", lib = lib, quiet = TRUE)
  if (isNamespaceLoaded("mvtnorm")) unloadNamespace("mvtnorm")
  .libPaths(c(lib, .libPaths()))
  loadNamespace("mvtnorm")
  "benchmark library"
}

# ---- timing ---------------------------------------------------------------

# Median wall-clock seconds of f() by bench::mark; for calls that take at most
# a few milliseconds.
time_fast <- function(f, min_time = 0.3, max_iterations = 10000) {
  b <- bench::mark(f(), check = FALSE, min_time = min_time,
                   max_iterations = max_iterations, filter_gc = FALSE)
  as.numeric(b$median[[1]])
}

# Median wall-clock seconds of f() over `reps` runs by system.time, each run
# after set.seed(run); for slow peers. The values are kept in attr "values".
time_slow <- function(f, reps = 3) {
  values <- vector("list", reps)
  t <- vapply(seq_len(reps), function(r) {
    set.seed(r)
    system.time(values[[r]] <<- f(), gcFirst = FALSE)[["elapsed"]]
  }, numeric(1))
  structure(stats::median(t), values = values)
}

# Runs `code` (a string of R code that assigns `result`) in a child Rscript
# with a wall-clock limit; returns list(ok, seconds, result). Used for peers
# that may not finish in reasonable time.
run_limited <- function(code, objects, limit = 60, setup = character()) {
  dir <- tempfile("limited"); dir.create(dir)
  saveRDS(objects, file.path(dir, "in.rds"))
  script <- file.path(dir, "job.R")
  writeLines(c(
    sprintf('objs <- readRDS("%s"); list2env(objs, globalenv())', file.path(dir, "in.rds")),
    setup,
    "set.seed(1)",
    "t0 <- proc.time()[['elapsed']]",
    code,
    "secs <- proc.time()[['elapsed']] - t0",
    sprintf('saveRDS(list(result = result, seconds = secs), "%s")', file.path(dir, "out.rds"))
  ), script)
  status <- suppressWarnings(system2("timeout", c(limit, file.path(R.home("bin"), "Rscript"),
                                                 "--vanilla", script),
                                     stdout = FALSE, stderr = FALSE))
  out <- file.path(dir, "out.rds")
  if (!file.exists(out)) return(list(ok = FALSE, seconds = NA_real_, result = NULL))
  r <- readRDS(out)
  list(ok = TRUE, seconds = r$seconds, result = r$result)
}

# ---- models -----------------------------------------------------------------

# Equicorrelated model with correlation rho: one factor, loading sqrt(rho),
# residual sd sqrt(1 - rho), mean 0.
equicorrelated <- function(n, rho = 0.5) {
  list(n = n, mu = rep(0, n), sd = rep(sqrt(1 - rho), n),
       loadings = matrix(sqrt(rho), n, 1), latent_mean = 0,
       latent_cov = matrix(1))
}

# A two-factor model with correlated factors and fixed pseudo-random loadings.
two_factor <- function(n, seed = 20) {
  set.seed(seed)
  L <- cbind(stats::runif(n, 0.3, 0.8), stats::runif(n, -0.5, 0.5))
  list(n = n, mu = round(stats::runif(n, -0.3, 0.3), 2), sd = rep(0.6, n),
       loadings = L, latent_mean = c(0, 0),
       latent_cov = matrix(c(1, 0.3, 0.3, 1), 2))
}

# Bounds that cycle through lower-only, upper-only and two-sided coordinates.
mixed_bounds <- function(n) {
  lower <- rep(-Inf, n); upper <- rep(Inf, n)
  a <- seq_len(n) %% 3
  lower[a == 0] <- -1; upper[a == 1] <- 1.2
  lower[a == 2] <- -0.8; upper[a == 2] <- 1.5
  list(lower = lower, upper = upper)
}

# Marginal mean and covariance of X in a model.
marginal <- function(m) {
  list(mean = drop(m$mu + m$loadings %*% m$latent_mean),
       cov = m$loadings %*% m$latent_cov %*% t(m$loadings) + diag(m$sd^2, m$n))
}

# ---- the quadmom pipeline ---------------------------------------------------

qm_grid <- function(m, order) mgauss_hermite(order, m$latent_mean, m$latent_cov, 0)

qm_prob <- function(m, lower, upper, order, grid = qm_grid(m, order)) {
  getprobab(m$mu, m$sd, lower, upper, m$loadings, grid)
}

qm_moments <- function(m, lower, upper, order, grid = qm_grid(m, order)) {
  p <- getprobab(m$mu, m$sd, lower, upper, m$loadings, grid)
  r <- getMeanVar(lower, upper, m$mu, m$sd, p, m$loadings, matrix(0),
                  grid$weights, grid$nodes)
  list(prob = p, mean = drop(r$tmean), cov = r$tvar)
}

# Orders scanned when a case picks its quadrature order.
orders_1d <- c(4, 6, 8, 10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120, 150, 200,
               250, 300, 400, 500)
orders_2d <- c(4, 6, 8, 10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100)

# The order a user would settle on: the smallest scanned order from which the
# error stays at or below `target` for every larger scanned order (the error
# of Gauss-Hermite rules oscillates, so a lucky low order does not count).
# NA if even the largest order misses.
first_order <- function(orders, errors, target) {
  ok <- rev(cumprod(rev(abs(errors) <= target)) == 1)
  if (!any(ok)) NA_integer_ else as.integer(orders[min(which(ok))])
}

# ---- independent references (plain R, pnorm/dnorm) ----------------------------

# Conditional pieces of coordinates with mean m, sd s on (a, b), vectorised
# over matching vectors: interval probability P, P * E[X] and P * E[X^2].
cond_pieces <- function(m, s, a, b) {
  al <- (a - m) / s; be <- (b - m) / s
  upper_side <- al > 0
  P <- ifelse(upper_side,
              stats::pnorm(al, lower.tail = FALSE) - stats::pnorm(be, lower.tail = FALSE),
              stats::pnorm(be) - stats::pnorm(al))
  da <- stats::dnorm(al); db <- stats::dnorm(be)
  ada <- ifelse(is.finite(al), al * da, 0); bdb <- ifelse(is.finite(be), be * db, 0)
  # P * E[Z] and P * E[Z^2] of the standardised variable
  z1 <- da - db; z2 <- P + ada - bdb
  list(P = P, E1 = m * P + s * z1, E2 = m^2 * P + 2 * m * s * z1 + s^2 * z2)
}

# Sum of integrate() over consecutive pieces, absolute tolerance 0.
integrate_pieces <- function(f, breaks, rel.tol = 1e-12) {
  sum(vapply(seq_len(length(breaks) - 1), function(k)
    stats::integrate(f, breaks[k], breaks[k + 1], rel.tol = rel.tol, abs.tol = 0,
                     subdivisions = 1000L)$value, numeric(1)))
}

# The probability of the rectangle under a one-factor model by integrate()
# over the factor, piecewise on `breaks`, which reach far enough out for
# rectangles in the tails.
prob_one_factor <- function(m, lower, upper, breaks = seq(-14, 30, by = 1)) {
  integrate_pieces(function(f) {
    P <- cond_pieces(outer(m$mu, rep(1, length(f))) + outer(m$loadings[, 1], f),
                     m$sd, lower, upper)$P
    stats::dnorm(f) * apply(matrix(P, m$n), 2, prod)
  }, breaks)
}

# Probability, mean and covariance of a one-factor model (standard normal
# factor) by integrate() over the factor, one integral per moment.
reference_one_factor <- function(m, lower, upper, breaks = seq(-14, 26, by = 1),
                                 rel.tol = 1e-12) {
  n <- m$n; l <- m$loadings[, 1]
  pieces <- function(f) {
    M <- outer(m$mu, rep(1, length(f))) + outer(l, f)
    S <- matrix(m$sd, n, length(f)); A <- matrix(lower, n, length(f))
    B <- matrix(upper, n, length(f))
    cp <- cond_pieces(M, S, A, B)
    lapply(cp, function(x) matrix(x, n, length(f)))
  }
  integrand <- function(i, k) function(f) {
    cp <- pieces(f)
    F <- cp$P
    if (!is.na(i) && !is.na(k) && i == k) F[i, ] <- cp$E2[i, ]
    else {
      if (!is.na(i)) F[i, ] <- cp$E1[i, ]
      if (!is.na(k)) F[k, ] <- cp$E1[k, ]
    }
    stats::dnorm(f) * apply(F, 2, prod)
  }
  p <- integrate_pieces(integrand(NA, NA), breaks, rel.tol)
  mean <- vapply(seq_len(n), function(i) integrate_pieces(integrand(i, NA), breaks, rel.tol),
                 numeric(1)) / p
  second <- matrix(0, n, n)
  for (i in seq_len(n)) for (k in i:n) {
    second[i, k] <- second[k, i] <- integrate_pieces(integrand(i, k), breaks, rel.tol) / p
  }
  list(prob = p, mean = mean, cov = second - outer(mean, mean))
}

# Gauss-Legendre rule on [-1, 1] by the Golub-Welsch eigenproblem.
gauss_legendre <- function(k) {
  j <- seq_len(k - 1); b <- j / sqrt(4 * j^2 - 1)
  J <- matrix(0, k, k); J[cbind(j, j + 1)] <- b; J[cbind(j + 1, j)] <- b
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = 2 * e$vectors[1, ]^2)
}

# Probability, mean and covariance of a model with a q-variate latent factor,
# by a tensor Gauss-Legendre rule of k points per axis on [-R, R]^q in the
# whitened factor z (f = latent_mean + A z, A A' = latent_cov, A from chol).
reference_tensor <- function(m, lower, upper, k = 160, R = 9) {
  q <- length(m$latent_mean); gl <- gauss_legendre(k)
  x <- gl$x * R; w <- gl$w * R * stats::dnorm(x)
  Z <- as.matrix(expand.grid(rep(list(x), q)))
  W <- Reduce(`*`, expand.grid(rep(list(w), q)))
  A <- t(chol(m$latent_cov))
  F <- sweep(Z %*% t(A), 2, m$latent_mean, `+`)          # K x q factors
  M <- t(F %*% t(m$loadings)) + m$mu                       # n x K means
  K <- nrow(Z); n <- m$n
  cp <- cond_pieces(M, matrix(m$sd, n, K), matrix(lower, n, K), matrix(upper, n, K))
  P <- matrix(cp$P, n, K); E1 <- matrix(cp$E1, n, K); E2 <- matrix(cp$E2, n, K)
  logP <- colSums(log(P)); total <- exp(logP) * W
  p <- sum(total)
  R1 <- E1 / P; R2 <- E2 / P                                # conditional moments
  R1[P == 0] <- 0; R2[P == 0] <- 0
  mean <- drop(R1 %*% total) / p
  second <- (R1 %*% (t(R1) * total)) / p
  diag(second) <- drop(R2 %*% total) / p
  list(prob = p, mean = mean, cov = second - outer(mean, mean))
}

moment_error <- function(est_mean, est_cov, ref) {
  max(max(abs(drop(est_mean) - ref$mean)), max(abs(est_cov - ref$cov)))
}

# ---- output -----------------------------------------------------------------

fmt_time <- function(s) {
  ifelse(is.na(s), "-",
  ifelse(s >= 1, sprintf("%.2f s", s),
  ifelse(s >= 1e-3, sprintf("%.2f ms", s * 1e3), sprintf("%.1f us", s * 1e6))))
}
fmt_err <- function(e) ifelse(is.na(e), "-", sprintf("%.1e", e))
fmt_ratio <- function(r) ifelse(is.na(r), "-", ifelse(r >= 100, sprintf("%.0fx", r),
                                                     sprintf("%.1fx", r)))
fmt_bytes <- function(b) ifelse(b >= 2^20, sprintf("%.1f MB", b / 2^20), sprintf("%.1f kB", b / 2^10))

md_table <- function(df) {
  df[] <- lapply(df, as.character)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")), "")
}

# Progress on stderr so that the log shows where the run is.
say <- function(...) message(sprintf("[%s] ", format(Sys.time(), "%H:%M:%S")), ...)

# Child-process code of the two moment peers: it reads mu, S, lower and upper
# and leaves `result` as list(mean, cov).
moment_peer_code <- list(
  tmvtnorm = paste(
    "r <- tmvtnorm::mtmvnorm(mean = mu, sigma = S, lower = lower, upper = upper)",
    "result <- list(mean = r$tmean, cov = r$tvar)", sep = "\n"),
  MomTrunc = paste(
    "r <- MomTrunc::meanvarTMD(lower, upper, mu, S, dist = 'normal')",
    "result <- list(mean = r$mean, cov = r$varcov)", sep = "\n")
)
