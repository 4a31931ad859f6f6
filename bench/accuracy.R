# truncated_moments() to a tolerance. (1) The cost of the default (order =
# NULL, tol = 1e-8) on easy models against the adaptive grid of order 20 as
# it was computed before it had an error estimate. (2) Every case of the
# accuracy tests: sd / loading 1 to 0.01, four rectangles, n = 3 and 10, one
# and two factors; the true error against nested integrate() split at the
# edges of the integrand, the estimated error and the time, at tol = 1e-8 and
# 1e-4. (3) The strongly loaded one-factor models at n = 10 against
# mvtnorm::pmvnorm and tmvtnorm::mtmvnorm.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
# the models and the nested reference integrals of the accuracy tests
source(file.path(bench_dir, "..", "tests", "testthat", "helper-reference.R"))
say("accuracy")

ours <- function(model, ...) {
  with(model, truncated_moments(lower, upper, mu, sd, loadings, ...))
}

# Median seconds of f(): bench::mark for fast calls, three runs otherwise.
time_any <- function(f) {
  once <- system.time(f())[["elapsed"]]
  if (once < 0.05) time_fast(f, 0.2) else stats::median(time_slow(f, 3))
}

# ---- (1) easy models -------------------------------------------------------------

# The straightforward method at order 20: the adaptive grid, then the chain
# of getprobab() and getMeanVar() on the model centred at its marginal mean.
order_20 <- function(model) {
  centre <- model$mu
  grid <- with(model, adaptive_grid(20, lower, upper, mu, sd, loadings))
  with(model, quadmom:::grid_chain(grid, lower - centre, upper - centre, mu - centre, sd,
                                   loadings))
}

easy <- do.call(rbind, lapply(c(1, 2), function(q) {
  do.call(rbind, lapply(c(3L, 10L, 50L), function(n) {
    do.call(rbind, lapply(seq_along(boxes), function(box) {
      b <- box_bounds(box, n)
      model <- accuracy_model(1, b$lower, b$upper, n, q)
      tm <- ours(model)
      t_default <- time_fast(function() ours(model), 0.2)
      t_fixed <- time_fast(function() order_20(model), 0.2)
      data.frame(q = q, n = n, box = box, method = tm$method, order = tm$order,
                 evaluations = tm$evaluations, estimated = tm$error$prob / tm$prob,
                 t_default = t_default, t_fixed = t_fixed)
    }))
  }))
}))

# ---- (2) the accuracy cases ----------------------------------------------------------

box_label <- function(box) {
  c("(-1, 1)", "(0, Inf)", "(1.5, Inf)", "mixed")[box]
}

# The largest true and estimated errors in the units of `tol` (relative for the
# probability, in truncated standard deviations for the moments), and whether
# the estimate covers the true error element by element.
scored <- function(model, ref, tol) {
  warned <- FALSE
  tm <- withCallingHandlers(ours(model, tol = tol), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  e <- true_and_estimated(tm, ref)
  a <- e$absolute
  covered <- a$prob <= e$bound$prob + 1e-15 && all(a$mean <= e$bound$mean + 1e-14) &&
    all(a$cov <= e$bound$cov + 1e-14)
  time <- time_any(function() suppressWarnings(ours(model, tol = tol)))
  data.frame(method = tm$method, evaluations = tm$evaluations, true = max(e$true),
             estimated = max(e$estimated), covered = covered, warned = warned, time = time)
}

grid <- expand.grid(ratio = c(1, 0.3, 0.1, 0.03, 0.01), box = seq_along(boxes), n = c(3L, 10L),
                    q = 1:2)
case_model <- function(case) {
  b <- box_bounds(case$box, case$n)
  accuracy_model(case$ratio, b$lower, b$upper, case$n, case$q)
}

# The nested reference integrals take minutes each with two factors and ten
# coordinates, and depend on the models alone: they are computed on both
# cores and kept in bench/cache between runs.
cached_references <- function(grid) {
  path <- file.path(bench_dir, "cache", "accuracy-references.rds")
  key <- paste(grid$ratio, grid$box, grid$n, grid$q)
  cache <- if (file.exists(path)) readRDS(path) else list()
  missing <- setdiff(key, names(Filter(is.list, cache)))
  if (length(missing) > 0) {
    say(sprintf("computing %d reference integrals", length(missing)))
    fresh <- parallel::mclapply(match(missing, key), function(k) {
      model <- case_model(grid[k, ])
      # integrate() may report round-off on an integral it was not asked to
      # split; split at 0, where values that reach rounding are kept
      tryCatch(reference_moments(model), error = function(e) reference_moments(model, 0))
    }, mc.cores = 2, mc.preschedule = FALSE)
    cache[missing] <- fresh
    dir.create(dirname(path), showWarnings = FALSE)
    saveRDS(cache, path)
  }
  cache[key]
}
references <- cached_references(grid)

cases <- do.call(rbind, lapply(seq_len(nrow(grid)), function(k) {
  case <- grid[k, ]
  say(sprintf("case %d of %d", k, nrow(grid)))
  model <- case_model(case)
  ref <- references[[k]]
  tight <- scored(model, ref, 1e-8)
  loose <- scored(model, ref, 1e-4)
  names(loose) <- paste0(names(loose), "_loose")
  cbind(case, tight, loose)
}))

# ---- (3) against the peers -------------------------------------------------------------

peers <- do.call(rbind, lapply(c(1, 0.3, 0.1, 0.03), function(ratio) {
  do.call(rbind, lapply(c(1, 3), function(box) {
    case <- data.frame(ratio = ratio, box = box, n = 10L, q = 1L)
    model <- case_model(case)
    ref <- cached_references(case)[[1]]
    lower <- rep_len(model$lower, 10)
    upper <- rep_len(model$upper, 10)
    sigma <- tcrossprod(model$loadings) + diag(model$sd^2)
    ours_scored <- scored(model, ref, 1e-8)
    t_pmv <- time_slow(function() {
      mvtnorm::pmvnorm(lower, upper, model$mu, sigma = sigma,
                       algorithm = mvtnorm::GenzBretz(maxpts = 1e6, abseps = 1e-10, releps = 0))
    }, 3)
    p_pmv <- stats::median(unlist(attr(t_pmv, "values")))
    t_mt <- time_slow(function() tmvtnorm::mtmvnorm(model$mu, sigma, lower, upper), 1)
    mt <- attr(t_mt, "values")[[1]]
    which <- seq_along(ref$mean)
    scale <- sqrt(diag(ref$cov))
    data.frame(ratio = ratio, box = box, ours_scored,
               t_pmv = stats::median(t_pmv), e_pmv = abs(p_pmv / exp(ref$log_prob) - 1),
               t_mt = stats::median(t_mt),
               e_mt = max(abs(mt$tmean[which] - ref$mean) / scale,
                          abs(mt$tvar[which, which] - ref$cov) / outer(scale, scale)))
  }))
}))

results <- list(easy = easy, cases = cases, peers = peers)

# ---- section ------------------------------------------------------------------------------

easy_ratio <- easy$t_default / easy$t_fixed
section <- c(
  "## F. Accuracy to a tolerance", "",
  "Models of the accuracy tests: coordinate means 0, 0.3, -0.2, then spread over",
  "(-0.5, 0.4); loadings 1 on the first factor and spread over (-0.8, 0.6) on the",
  "second; sd = sd / loading times the length of the loading row. Errors are in",
  "the units of `tol`: relative for the probability, in truncated standard",
  "deviations for the mean and covariance; the truth is nested `integrate()`",
  "split where the bounds cross the conditional means (the moments of the first",
  "three coordinates with one factor, of the first with two).", "",
  "### F.1 Easy models (sd / loading = 1)", "",
  paste("The default (`tol = 1e-8`) against the straightforward method at order 20:",
        "`adaptive_grid()`, then `getprobab()` and `getMeanVar()`, without an error estimate."),
  "Order 20 alone misses 1e-8 on the half-infinite rectangles with many",
  "coordinates, so there the default climbs to a higher order.", "",
  md_table(data.frame(
    factors = easy$q, n = easy$n, rectangle = box_label(easy$box), method = easy$method,
    order = easy$order, evaluations = easy$evaluations,
    `estimated error` = fmt_err(easy$estimated), default = fmt_time(easy$t_default),
    `order 20` = fmt_time(easy$t_fixed), ratio = fmt_ratio(easy_ratio), check.names = FALSE)),
  "",
  "### F.2 Every case at tol = 1e-8 and 1e-4", "",
  paste("*covered*: the estimate is at least the true error for the probability and",
        "every mean and covariance element; *warned*: the function warned that the",
        "estimate exceeds `tol`."), "",
  md_table(data.frame(
    factors = cases$q, n = cases$n, `sd / loading` = cases$ratio,
    rectangle = box_label(cases$box), method = sub(" Gauss-", " G-", cases$method),
    evaluations = cases$evaluations, `true error` = fmt_err(cases$true),
    `estimated` = fmt_err(cases$estimated), covered = cases$covered, warned = cases$warned,
    time = fmt_time(cases$time), `1e-4: true error` = fmt_err(cases$true_loose),
    `1e-4: estimated` = fmt_err(cases$estimated_loose), `1e-4: time` = fmt_time(cases$time_loose),
    check.names = FALSE)),
  "",
  "### F.3 Strongly loaded models against the peers (one factor, n = 10)", "",
  paste("mvtnorm::pmvnorm with GenzBretz(maxpts = 1e6, abseps = 1e-10) (median of three",
        "seeded runs) and tmvtnorm::mtmvnorm; errors as above."), "",
  md_table(data.frame(
    `sd / loading` = peers$ratio, rectangle = box_label(peers$box), method = peers$method,
    time = fmt_time(peers$time), error = fmt_err(peers$true), estimated = fmt_err(peers$estimated),
    `pmvnorm time` = fmt_time(peers$t_pmv), `pmvnorm error` = fmt_err(peers$e_pmv),
    `mtmvnorm time` = fmt_time(peers$t_mt), `mtmvnorm error` = fmt_err(peers$e_mt),
    check.names = FALSE)),
  "")
save_case("accuracy", results, section)
