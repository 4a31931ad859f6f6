# Adaptive grids: the cost of the mode search beside the cost of the chain it
# serves, and the orders and times the plain and the adaptive grid need to
# reach 1e-8 in probability, on tail cases and on a central one.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("adaptive grids")
adaptive_results <- local({
  tail5 <- list(n = 5L, mu = rep(0, 5), sd = rep(0.6, 5), loadings = matrix(0.8, 5),
                latent_mean = 0, latent_cov = matrix(1))
  cases <- list(
    list(name = "one factor, n = 5, all above 2", m = tail5, lower = 2, upper = Inf),
    list(name = "equicorrelated, n = 20, all above 2", m = equicorrelated(20), lower = 2,
         upper = Inf),
    list(name = "equicorrelated, n = 100, all above 1", m = equicorrelated(100), lower = 1,
         upper = Inf),
    list(name = "two factors, n = 20, all above 1.5", m = two_factor(20), lower = 1.5,
         upper = Inf),
    list(name = "equicorrelated, n = 10, box [-1, 3] (central)", m = equicorrelated(10),
         lower = -1, upper = 3)
  )
  do.call(rbind, lapply(cases, function(case) {
    m <- case$m
    lower <- rep(case$lower, m$n)
    upper <- rep(case$upper, m$n)
    q <- length(m$latent_mean)
    # the probability by integrate() for one factor (the integrand sits far out
    # on the factor axis), by a tensor Gauss-Legendre rule for two
    p_ref <- if (q == 1) {
      prob_one_factor(m, lower, upper)
    } else {
      reference_tensor(m, lower, upper, k = 200, R = 10)$prob
    }
    plain <- function(o) qm_grid(m, o)
    adaptive <- function(o) {
      adaptive_grid(o, lower, upper, m$mu, m$sd, m$loadings, m$latent_mean, m$latent_cov)
    }
    orders <- if (q == 1) orders_1d else orders_2d
    error <- function(make_grid) {
      vapply(orders, function(o) abs(qm_prob(m, lower, upper, o, make_grid(o)) / p_ref - 1),
             numeric(1))
    }
    o_plain <- first_order(orders, error(plain), 1e-8)
    o_adaptive <- first_order(orders, error(adaptive), 1e-8)
    to_accuracy <- function(make_grid, o) {
      if (is.na(o)) NA else time_fast(function() qm_prob(m, lower, upper, o, make_grid(o)), 0.2)
    }
    grid_20 <- adaptive(20)
    data.frame(case = case$name, tail = is.infinite(case$upper), p = p_ref,
               t_search = time_fast(function() adaptive(1), 0.2),
               t_plain_grid = time_fast(function() plain(20), 0.2),
               t_adaptive_grid = time_fast(function() adaptive(20), 0.2),
               t_chain = time_fast(function() qm_moments(m, lower, upper, 20, grid_20), 0.2),
               o_plain = o_plain, o_adaptive = o_adaptive,
               t_plain = to_accuracy(plain, o_plain),
               t_adaptive = to_accuracy(adaptive, o_adaptive))
  }))
})
a <- adaptive_results
section <- c(
  "## D. Adaptive grids", "",
  "`adaptive_grid()` finds the mode of the integrand over the factors by Newton's",
  "method (compiled), then builds the grid there. 'mode search' is the time of",
  "`adaptive_grid()` at order 1 (argument checks, eigen-decomposition, Newton steps);",
  "the grids and the chain (`getprobab` + `getMeanVar` on the adaptive grid) are at",
  "order 20. The orders are the lowest from which the relative error of the",
  "probability stays below 1e-8, against integrate() (one factor) or a 200-point",
  "tensor Gauss-Legendre rule (two factors); the times to 1e-8 include building the",
  "grid. On a central rectangle the plain grid needs few nodes and the search is",
  "overhead; in the tails, and the more so the longer the vector, the adaptive grid",
  "is the faster way to a given accuracy.", "",
  md_table(data.frame(
    case = a$case, probability = sprintf("%.3g", a$p),
    `mode search` = fmt_time(a$t_search),
    `plain grid` = fmt_time(a$t_plain_grid), `adaptive grid` = fmt_time(a$t_adaptive_grid),
    chain = fmt_time(a$t_chain),
    `search / chain` = sprintf("%.2f", a$t_search / a$t_chain),
    `order for 1e-8 (plain / adaptive)` = sprintf("%s / %s", a$o_plain, a$o_adaptive),
    `time to 1e-8 (plain / adaptive)` = sprintf("%s / %s", fmt_time(a$t_plain),
                                                fmt_time(a$t_adaptive)),
    `speed-up` = fmt_ratio(a$t_plain / a$t_adaptive),
    check.names = FALSE)))
save_case("adaptive", adaptive_results, section)
