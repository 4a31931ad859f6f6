# What a call and a fit cost beyond their integrals. A one-row
# factor_loglik() against the compiled work of the same row (the .Call with
# the same arguments), and factor_fit() in its two stages (loose accuracy,
# then Newton steps at `tol` with the Hessian from the same grids, whose
# last one gives the standard errors) against the same fit at one accuracy
# throughout with the Hessian from differences of the gradient (the options
# quadmom.loose_tol set to `tol` and quadmom.information to "differences",
# which is the fit as it ran before the stages): a censored two-factor model of N = 2000 rows and eight
# coordinates, and three oblique factors of HolzingerSwineford1939's nine
# tests, each top-coded at its 85th percentile.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("speed")

# ---- one row --------------------------------------------------------------------

m <- two_factor(6)
b <- mixed_bounds(6)
one_row <- function() {
  factor_loglik(b$lower, b$upper, m$mu, m$sd, m$loadings, m$latent_mean, m$latent_cov)
}
compiled_row <- local({
  args <- quadmom:::check_sample_args(b$lower, b$upper, m$mu, m$sd, m$loadings,
                                      m$latent_mean, m$latent_cov, NULL, 1L)
  settings <- list(order = NULL, tol = 1e-8, score = FALSE, moments = FALSE,
                   budget = quadmom:::max_evaluations())
  function() quadmom:::compiled_observations(args, settings, 1L)
})
say("one row")
call_time <- time_fast(one_row)
compiled_time <- time_fast(compiled_row)
call_ratio <- call_time / compiled_time

# ---- fits -----------------------------------------------------------------------

censored_two_factor <- function() {
  set.seed(28)
  N <- 2000
  n <- 8
  loadings <- cbind(stats::runif(n, 0.4, 1.1), c(stats::runif(4, -0.3, 0.3), stats::runif(4, 0.5, 1)))
  y <- matrix(stats::rnorm(2 * N), N) %*% t(loadings) +
    sweep(matrix(stats::rnorm(N * n), N), 2, stats::runif(n, 0.4, 0.9), `*`) +
    outer(rep(1, N), stats::runif(n, -0.5, 0.5))
  limit <- apply(y, 2, stats::quantile, 0.3)
  censored <- sweep(y, 2, limit, `<`)
  list(lower = ifelse(censored, -Inf, y), upper = ifelse(censored, rep(limit, each = N), y),
       factors = 2, oblique = FALSE)
}

top_coded_holzinger <- function() {
  y <- as.matrix(lavaan::HolzingerSwineford1939[paste0("x", 1:9)])
  ceiling <- apply(y, 2, stats::quantile, 0.85)
  top <- sweep(y, 2, ceiling, `>=`)
  list(lower = ifelse(top, rep(ceiling, each = nrow(y)), y), upper = ifelse(top, Inf, y),
       factors = 3, oblique = TRUE)
}

# A fit, its time, with the options quadmom.loose_tol at `loose` and
# quadmom.information at `information`.
timed_fit <- function(data, loose, information, control = list()) {
  old <- options(quadmom.loose_tol = loose, quadmom.information = information)
  on.exit(options(old))
  time <- system.time(fit <- factor_fit(data$lower, data$upper, factors = data$factors,
                                        oblique = data$oblique, threads = 1,
                                        control = control))[["elapsed"]]
  list(time = time, fit = fit)
}

# The reference: `fit` taken one Newton step further with the Hessian by
# central differences of the gradient (2p passes at the fit's `tol`), its
# estimates moved by that step on the scale of coef(), its standard errors
# from that Hessian, and the largest element of the gradient before and
# after the step. A fit whose Hessian comes from forward differences stops
# where that Hessian's error leaves it, short along flat directions; the
# step takes the reference to the optimum the fits are compared with.
polished_reference <- function(fit, data) {
  ns <- asNamespace("quadmom")
  bounds <- ns$check_fit_data(data$lower, data$upper)
  q <- data$factors
  oblique <- data$oblique && q > 1
  n <- ncol(bounds$lower)
  layout <- ns$fit_layout(fit$X, ns$fit_coordinates(bounds), ns$exploratory_pattern(n, q, oblique),
                          oblique, exploratory = TRUE)
  p <- fit$parameters
  theta <- ns$pack(p$mean, p$loadings, p$sd, p$cor, layout)
  evaluator <- ns$fit_evaluator(bounds, fit$X, layout, fit$tol, NULL, 1L, NULL, NULL)
  at_fit <- evaluator$evaluate(theta)
  hessian <- ns$difference_hessian(function(t) evaluator$evaluate(t)$gradient, theta)
  step <- solve(-hessian, at_fit$gradient)
  at_step <- evaluator$evaluate(theta + step)
  jacobian <- ns$natural_jacobian(theta, layout)
  list(coef = coef(fit) + drop(jacobian %*% step), loglik = at_step$value,
       se = sqrt(diag(jacobian %*% solve(-hessian) %*% t(jacobian))),
       gradient = max(abs(at_fit$gradient)), gradient_step = max(abs(at_step$gradient)))
}

compare_fits <- function(name, data) {
  say(name, ": at one accuracy")
  single <- timed_fit(data, 1e-8, "differences")
  say(name, ": in stages")
  staged <- timed_fit(data, 1e-6, "analytic")
  say(name, ": the reference")
  reference <- polished_reference(timed_fit(data, 1e-6, "differences")$fit, data)
  se <- function(fit) sqrt(diag(vcov(fit)))
  against <- function(fit) {
    c(estimates = max(abs(coef(fit) - reference$coef)),
      se = max(abs(se(fit) / reference$se - 1)), loglik = fit$loglik - reference$loglik)
  }
  data.frame(model = name, single = single$time, staged = staged$time,
             ratio = single$time / staged$time,
             passes_single = paste(single$fit$convergence$passes, collapse = "/"),
             passes_staged = paste(staged$fit$convergence$passes, collapse = "/"),
             gradient_single = single$fit$convergence$gradient,
             gradient_staged = staged$fit$convergence$gradient,
             gradient_reference = reference$gradient,
             gradient_polished = reference$gradient_step,
             t(against(staged$fit)), t(setNames(against(single$fit), paste0(c("estimates", "se", "loglik"), "_single"))))
}

rows <- rbind(compare_fits("two factors, N = 2000, n = 8, 30% censored", censored_two_factor()),
              compare_fits("three oblique factors, HolzingerSwineford1939 top-coded at the 85th percentile",
                           top_coded_holzinger()))

section <- c(
  "## O. The cost of a call and of a fit", "",
  sprintf(paste("A one-row `factor_loglik()` (two factors, six coordinates with mixed",
                "bounds) takes %s, %s its compiled work (%s, the `.Call` with the same",
                "checked arguments): the count of the cores is kept for the session."),
          fmt_time(call_time), fmt_ratio(call_ratio), fmt_time(compiled_time)), "",
  paste("`factor_fit()` (`tol = 1e-8`, one thread) in its two stages, Newton steps with",
        "the Hessian from the same grids as the likelihood, each row's to 1e-6 from order-6",
        "first grids and then at `tol`, the last Hessian the observed information, against",
        "the same fit at `tol` throughout with the Hessian from differences",
        "(`options(quadmom.loose_tol = 1e-8, quadmom.information = \"differences\")`: BFGS",
        "at `tol` to convergence and a Hessian of 2p gradients, as the fit ran before the",
        "stages). *passes* are the passes over the data at the loose accuracy / at `tol`",
        "(with the Hessian, in the stages' Newton steps) / for the Hessian by differences;",
        "*gradient* is the largest element of the gradient at the estimate. *estimates*,",
        "*se* and *loglik* compare each fit with a reference that takes no analytic",
        "Hessian, the stages with the Hessian by differences (`quadmom.information =",
        "\"differences\"`: BFGS at the loose accuracy, then Newton steps at `tol` with the",
        "Hessian from p forward differences of the gradient), taken one Newton step",
        "further with the Hessian from 2p central differences of the gradient at its",
        "estimate, which gives its standard errors too: the largest difference",
        "of the coefficients, the largest relative difference of the standard errors and",
        "the difference of the log-likelihoods. One run each."), "",
  md_table(data.frame(model = rows$model, `one accuracy` = fmt_time(rows$single),
                      stages = fmt_time(rows$staged), speed = fmt_ratio(rows$ratio),
                      `passes, one accuracy` = rows$passes_single,
                      `passes, stages` = rows$passes_staged,
                      `gradient, one accuracy` = fmt_err(rows$gradient_single),
                      `gradient, stages` = fmt_err(rows$gradient_staged),
                      `gradient, reference` = sprintf("%s (%s after its step)",
                                                      fmt_err(rows$gradient_reference),
                                                      fmt_err(rows$gradient_polished)),
                      `estimates, one accuracy` = fmt_err(rows$estimates_single),
                      `estimates, stages` = fmt_err(rows$estimates),
                      `se, one accuracy` = fmt_err(rows$se_single), `se, stages` = fmt_err(rows$se),
                      `loglik, one accuracy` = sprintf("%.1e", rows$loglik_single),
                      `loglik, stages` = sprintf("%.1e", rows$loglik), check.names = FALSE)), "")
save_case("speed", list(call_ratio = call_ratio, rows = rows), section)
