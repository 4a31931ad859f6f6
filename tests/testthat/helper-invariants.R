# Random models and what their results must satisfy whatever the true values
# are. test-invariants.R runs a few hundred cases; tools/fuzz.R (`make fuzz`)
# runs thousands with the same generator. A case is one call of an exported
# function, kept as its name and arguments so that a violation can be shown
# as a call to paste into R.

# Draws from a log-uniform distribution between `from` and `to`.
log_uniform <- function(count, from, to) 10^stats::runif(count, log10(from), log10(to))

# A factor model of one of `factors` factors (one or two unless asked for
# more, whose draws keep the cases of earlier versions) and 1 to 30
# coordinates, each with its own location (possibly far from the origin),
# loadings, and ratio of sd to loadings from 1e-4 to 10.
random_model <- function(factors = 1:2) {
  q <- sample(factors, 1)
  n <- sample(30, 1)
  loadings <- matrix(sample(c(-1, 1), n * q, replace = TRUE) * log_uniform(n * q, 0.1, 3), n)
  ratio <- log_uniform(n, 1e-4, 10)
  shift <- sample(c(0, 0, 0, 1e3), 1)
  latent_cov <- random_latent_cov(q)
  list(mu = shift + stats::rnorm(n, sd = 3), sd = ratio * sqrt(rowSums(loadings^2)),
       loadings = loadings, latent_mean = stats::rnorm(q), latent_cov = latent_cov)
}

# Variances from 0.1 to 10 and correlations: drawn as a pair for two factors,
# from random directions for more.
random_latent_cov <- function(q) {
  if (q == 1) return(matrix(log_uniform(1, 0.1, 10)))
  scales <- sqrt(log_uniform(q, 0.1, 10))
  correlation <- if (q == 2) {
    rho <- stats::runif(1, -0.95, 0.95)
    matrix(c(1, rho, rho, 1), 2)
  } else {
    stats::cov2cor(crossprod(matrix(stats::rnorm(2 * q * q), 2 * q)))
  }
  outer(scales, scales) * correlation
}

# The marginal mean and standard deviation of each coordinate.
marginal <- function(model) {
  with(model, list(mean = drop(mu + loadings %*% latent_mean),
                   sd = sqrt(sd^2 + rowSums((loadings %*% latent_cov) * loadings))))
}

# One interval per coordinate, of kinds drawn with the weights `weights`:
# central, one-sided (a bound within a few sd of the centre), far in a tail
# (4 to 37 sd out), narrow (1e-4 to 0.1 sd wide), nearly exact (1e-9 to 1e-6
# sd wide), or the whole line.
interval_kinds <- c("central", "one-sided", "tail", "narrow", "nearly exact", "whole")

random_intervals <- function(centre, spread, weights) {
  n <- length(centre)
  kinds <- sample(interval_kinds, n, replace = TRUE, prob = weights)
  above <- sample(c(FALSE, TRUE), n, replace = TRUE)
  start <- centre + spread * stats::rnorm(n)
  width <- spread * ifelse(kinds == "narrow", log_uniform(n, 1e-4, 1e-1),
                           log_uniform(n, 1e-9, 1e-6))
  # a few units in the last place at least, so that a box stays a box
  width <- pmax(width, 64 * .Machine$double.eps * abs(start))
  distance <- spread * ifelse(kinds == "tail", stats::runif(n, 4, 37), stats::rnorm(n))
  edge <- centre + ifelse(above, distance, -distance)
  half <- spread * stats::runif(n, 0.1, 3)
  lower <- rep(-Inf, n)
  upper <- rep(Inf, n)
  central <- kinds == "central"
  lower[central] <- centre[central] - half[central]
  upper[central] <- centre[central] + half[central]
  sided <- kinds %in% c("one-sided", "tail")
  lower[sided & above] <- edge[sided & above]
  upper[sided & !above] <- edge[sided & !above]
  box <- kinds %in% c("narrow", "nearly exact")
  lower[box] <- start[box]
  upper[box] <- start[box] + width[box]
  list(lower = lower, upper = upper)
}

# Weights of the interval kinds for one model: some models mix every kind,
# others keep to one, so that whole boxes lie in a tail or are nearly exact.
random_weights <- function() {
  if (stats::runif(1) < 0.5) return(rep(1, 6))
  weights <- rep(0.05, 6)
  weights[sample(5, 1)] <- 1
  weights
}

# A call of truncated_moments() on a random model and box, by the default
# path or at a fixed order of the adaptive or plain grid.
random_moments_case <- function(factors = 1:2) {
  model <- random_model(factors)
  m <- marginal(model)
  box <- random_intervals(m$mean, m$sd, random_weights())
  path <- sample(c("default", "default", "adaptive order", "plain"), 1)
  options <- switch(path,
                    default = list(tol = 10^-sample(4:8, 1)),
                    "adaptive order" = list(order = sample(c(5, 10, 20), 1)),
                    plain = list(order = sample(c(10, 20), 1), adaptive = FALSE))
  list(fun = "truncated_moments",
       args = c(box, model, options, list(moments = stats::runif(1) < 0.8)))
}

# A call of factor_loglik() (with its score or not) or conditional_moments()
# on 1 to 5 rows drawn from a random model, each coordinate exact, censored
# to a random interval, or missing.
random_rows_case <- function(fun, factors = 1:2) {
  model <- random_model(factors)
  m <- marginal(model)
  n <- length(model$mu)
  rows <- sample(5, 1)
  lower <- upper <- matrix(0, rows, n)
  weights <- random_weights()
  for (j in seq_len(rows)) {
    value <- m$mean + m$sd * stats::rnorm(n)
    box <- random_intervals(m$mean, m$sd, weights)
    exact <- stats::runif(n) < 0.3
    lower[j, ] <- ifelse(exact, value, box$lower)
    upper[j, ] <- ifelse(exact, value, box$upper)
  }
  options <- list(tol = 10^-sample(4:8, 1))
  # drawn last, so that the rows of a seed are those of earlier versions
  if (fun == "factor_loglik") options$score <- stats::runif(1) < 0.5
  list(fun = fun, args = c(list(lower = lower, upper = upper), model, options))
}

# The random case of number `seed`: calls of truncated_moments(),
# factor_loglik() and conditional_moments() in turn, over one of `factors`
# factors.
random_case <- function(seed, factors = 1:2) {
  with_seed(seed, switch(seed %% 3 + 1,
                         random_moments_case(factors),
                         random_rows_case("factor_loglik", factors),
                         random_rows_case("conditional_moments", factors)))
}

# The case as one line of R that calls the function with the same arguments,
# to the last bit.
reproducer <- function(case) {
  call <- as.call(c(list(call("::", as.name("quadmom"), as.name(case$fun))), case$args))
  control <- c("keepNA", "keepInteger", "digits17", "showAttributes")
  paste(deparse(call, width.cutoff = 500L, control = control), collapse = "")
}

# Runs a case: its value (NULL when refused), the message of its error and the
# messages of its warnings.
run_case <- function(case) {
  warnings <- character()
  outcome <- tryCatch(
    list(value = withCallingHandlers(
      do.call(getExportedValue("quadmom", case$fun), case$args),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = NULL),
    error = function(e) list(value = NULL, error = conditionMessage(e)))
  c(outcome, list(warnings = warnings))
}

# Runs a case twice and judges it: the invariants that it breaks, by name
# (none when it keeps them all), and the message of its refusal, if it was
# refused. Every box of these models has a positive probability whose
# logarithm is far inside the range of doubles, so a refusal for zero
# probability breaks an invariant; other refusals do not.
judge_case <- function(case) {
  first <- run_case(case)
  again <- run_case(case)
  broken <- if (!identical(first, again)) "a second call gives another result" else character()
  if (!is.null(first$error)) {
    if (grepl("probability zero", first$error, fixed = TRUE)) {
      broken <- c(broken, "refused for zero probability a box of positive probability")
    }
    return(list(broken = broken, refusal = first$error))
  }
  checks <- switch(case$fun,
                   truncated_moments = moments_violations(first$value, case$args),
                   factor_loglik = loglik_violations(first$value, case$args),
                   conditional_moments = conditional_violations(first$value, case$args))
  if (length(first$warnings) == 0) checks <- c(checks, error_violations(first$value, case$fun))
  list(broken = c(broken, checks), refusal = NULL)
}

moments_violations <- function(tm, args) {
  broken <- probability_violations(tm$prob, tm$log_prob)
  if (is.null(tm$mean)) return(broken)
  c(broken, mean_violations(tm$mean, args$lower, args$upper),
    covariance_violations(tm$cov, "covariance"))
}

loglik_violations <- function(loglik, args) {
  censored_only <- rowSums(args$lower == args$upper) == 0
  score <- attr(loglik, "score")
  c(if (!all(is.finite(loglik))) "a log-likelihood is not finite",
    if (any(loglik[censored_only] > 0)) {
      "a row without exact coordinates has a log-likelihood above 0"
    },
    if (!is.null(score) && !all(is.finite(unlist(score)))) "a score is not finite")
}

conditional_violations <- function(cm, args) {
  broken <- loglik_violations(cm$log_prob, args)
  exact <- args$lower == args$upper
  # the matrix of row j of an array of matrices, of whatever size
  layer <- function(matrices, j) matrix(matrices[, , j], dim(matrices)[1])
  for (j in seq_len(nrow(args$lower))) {
    cov <- layer(cm$cov, j)
    broken <- c(broken, mean_violations(cm$mean[j, ], args$lower[j, ], args$upper[j, ]),
                covariance_violations(cov, "covariance"),
                covariance_violations(layer(cm$factor_cov, j), "factor covariance"),
                if (any(diag(cov)[exact[j, ]] != 0)) "an exact coordinate has a variance")
  }
  unique(broken)
}

probability_violations <- function(prob, log_prob) {
  c(if (!(prob >= 0 && prob <= 1)) "prob is outside [0, 1]",
    if (!(log_prob <= 0)) "log_prob is above 0 or NaN",
    if (!(log_prob > -Inf)) "log_prob is -Inf for a box of positive probability")
}

mean_violations <- function(mean, lower, upper) {
  if (!all(is.finite(mean))) return("the mean is not finite")
  if (!all(lower <= mean & mean <= upper)) "the mean is outside the box"
}

# Variances at least 0 and the matrix positive semidefinite to rounding.
covariance_violations <- function(cov, what) {
  if (!all(is.finite(cov))) return(paste("the", what, "is not finite"))
  values <- eigen(cov, symmetric = TRUE, only.values = TRUE)$values
  c(if (any(diag(cov) < 0)) paste("a variance of the", what, "is negative"),
    if (min(values) < -1e-12 * max(values)) paste("the", what, "is not positive semidefinite"))
}

# Without a warning, every estimated error is finite and at least 0.
error_violations <- function(value, fun) {
  errors <- switch(fun, truncated_moments = unlist(value$error),
                   factor_loglik = c(attr(value, "error"), attr(value, "score_error")),
                   conditional_moments = value$error)
  if (!all(is.finite(errors) & errors >= 0)) {
    "an error estimate is not finite and >= 0, without a warning"
  }
}
