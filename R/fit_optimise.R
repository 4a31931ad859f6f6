# The optimiser of a factor fit, its progress and its standard errors.

# Far from the optimum the optimiser needs the way, not the last digits:
# each row's likelihood to the relative accuracy of the option
# quadmom.loose_tol (1e-6), by a ladder of rules from order 6, is enough to
# find it. Much looser, the bias of the loose optimum along a direction in
# which the likelihood is nearly flat (three oblique factors of nine tests)
# leaves the Newton steps too far to converge. Its errors are not read, so
# the sparse grids of many factors skip the check against their twins. NULL
# where the option is at or below the fit's `tol`: the fit then runs at
# `tol` throughout.
loose_precision <- function(tol) {
  loose <- getOption("quadmom.loose_tol", 1e-6)
  if (!is.numeric(loose) || length(loose) != 1 || !(loose > 0 && loose < 1)) {
    stop("The option `quadmom.loose_tol` must be a number between 0 and 1.", call. = FALSE)
  }
  if (loose > tol) list(tol = loose, start = 6L, twin_check = FALSE)
}

# Whether the Hessian comes from differences of the gradient (the option
# quadmom.information "differences", a check at p or 2p passes) instead of
# from the grids of one pass ("analytic", the default).
information_by_differences <- function() {
  how <- getOption("quadmom.information", "analytic")
  if (!(identical(how, "analytic") || identical(how, "differences"))) {
    stop('The option `quadmom.information` must be "analytic" or "differences".', call. = FALSE)
  }
  identical(how, "differences")
}

# A function giving the estimate (of fit_evaluator()) at `theta` and, where
# `hessian` is TRUE, the log-likelihood's Hessian in it: from the same
# grids, or by forward differences of `gradient` (see
# information_by_differences()).
estimate_with_hessian <- function(estimate, gradient) {
  by_differences <- information_by_differences()
  function(theta, hessian = FALSE) {
    if (!hessian) return(estimate(theta))
    if (!by_differences) return(estimate(theta, hessian = TRUE))
    point <- estimate(theta)
    point$hessian <- difference_hessian(gradient, theta, point$gradient)
    point
  }
}

# Maximises the log-likelihood of `evaluator` (of fit_evaluator()) from
# `theta`, in two stages: optim(BFGS) on the average negative log-likelihood
# at the loose precision (of loose_precision()), then Newton steps at the
# fit's `tol`, whose last Hessian is kept as the observed `information` at
# the estimate. Where the Newton steps fail, BFGS runs at `tol` from the
# best point they reached, as it does from the start without a loose
# precision (and the information is NULL).
# `normalise` maps the working parameters to their canonical signs. Gives
# optim()'s `par`, `convergence`, `message` and `counts`, the estimate's
# `at_estimate` (of evaluator$estimate()) and the `passes` over the data at
# each precision.
maximise <- function(evaluator, theta, N, tol, control, trace, progress, normalise) {
  passes <- c(loose = 0L, final = 0L, information = 0L)
  iteration <- 0L
  report <- function(point) {
    iteration <<- iteration + 1L
    message <- sprintf("iteration %d: log-likelihood %s, largest gradient %s", iteration,
                       format(point$value, digits = 10),
                       format(max(abs(point$gradient)), digits = 3))
    if (trace) cat(message, "\n", sep = "")
    progress(message)
  }
  counted <- function(stage, evaluate) {
    function(theta, ...) {
      passes[[stage]] <<- passes[[stage]] + 1L
      evaluate(theta, ...)
    }
  }
  estimate <- counted("final", evaluator$estimate)
  at_tol <- function(theta, counts = 0) {
    final <- bfgs(counted("final", evaluator$evaluate), theta, N, control, report)
    list(par = final$par, convergence = final$convergence, message = final$message,
         counts = counts + final$counts, at_estimate = estimate(normalise(final$par)),
         information = NULL, passes = passes)
  }
  precision <- loose_precision(tol)
  if (is.null(precision)) return(at_tol(theta))
  loose <- loose_climb(counted("loose", function(theta, hessian = FALSE) {
    evaluator$evaluate(theta, precision, hessian)
  }), theta, N, precision$tol, control, report)
  if (loose$convergence != 0) {
    return(c(loose[c("par", "convergence", "message", "counts")],
             list(at_estimate = estimate(normalise(loose$par)), information = NULL,
                  passes = passes)))
  }
  gradient <- counted("information", function(theta) {
    progress("standard errors")
    evaluator$evaluate(theta)$gradient
  })
  at_tol_converged <- function(point) {
    1e-4 * control$reltol * (abs(point$value) / N + control$reltol)
  }
  # by differences a Hessian costs p passes: the first serves until the
  # steps stop converging
  close <- if (information_by_differences()) Inf else precision$tol
  newton <- newton_steps(estimate_with_hessian(estimate, gradient), normalise(loose$par), N,
                         at_tol_converged, report, close = close)
  if (!newton$converged) return(at_tol(newton$par, loose$counts + newton$steps))
  list(par = newton$par, convergence = 0L, message = NULL,
       counts = loose$counts + newton$steps, at_estimate = newton$at_estimate,
       information = newton$information, passes = passes)
}

# The climb at the loose accuracy `tol` from `theta`: Newton steps with the
# Hessian of each point reached (`evaluate(theta, hessian = TRUE)`), one
# that is not negative definite made so, until the gain they predict on the
# average log-likelihood is within ten times `tol`, the accuracy of each
# row's; where they converge quadratically, the step they predict then is
# taken without evaluating where it ends, which the steps at `tol` do.
# Where they stop short, or with the option quadmom.information
# "differences", optim(BFGS) (see bfgs()). Gives
# optim()'s `par`, `convergence`, `message` and `counts`.
loose_climb <- function(evaluate, theta, N, tol, control, report) {
  if (!information_by_differences()) {
    newton <- newton_steps(evaluate, theta, N, function(point) 10 * tol, report,
                           modify = TRUE, max_steps = control$maxit, max_halvings = 20L)
    if (newton$converged) {
      return(list(par = newton$par + newton$next_step, convergence = 0L, message = NULL,
                  counts = c(`function` = newton$steps + 1L, gradient = newton$steps + 1L)))
    }
    theta <- newton$par
  }
  bfgs(evaluate, theta, N, control, report)
}

# optim(BFGS) on the average negative log-likelihood; `evaluate` gives the
# log-likelihood with its gradient, kept for the call that asks for the
# gradient at the same point, where each iteration is reported.
bfgs <- function(evaluate, theta, N, control, report) {
  last <- list(theta = NULL)
  at <- function(theta) {
    if (!identical(theta, last$theta)) last <<- c(list(theta = theta), evaluate(theta))
    last
  }
  objective <- function(theta) -at(theta)$value / N
  gradient <- function(theta) {
    point <- at(theta)
    report(point)
    -point$gradient / N
  }
  stats::optim(theta, objective, gradient, method = "BFGS", control = control)
}

# Newton steps from `theta`, with the Hessian of `estimate(theta, TRUE)`
# (of estimate_with_hessian()): they converge when the gain they predict on
# the average log-likelihood is within `converged(point)`; at `tol` 1e-4
# optim()'s relative tolerance, which puts the estimate about six digits
# closer than BFGS's test of its last step does, at the cost of a pass or a
# few. A step that does not raise the log-likelihood is halved (a direction
# in which it is nearly flat overshoots far from the quadratic), unless
# the gain it predicts is within the integration errors (see
# within_error()). A step whose predicted gain is within `close` ends where
# the Hessian it came with still tells whether the steps converged: its end
# is evaluated without a Hessian of its own, which is asked for only where
# they have not.
# Where the Hessian is not negative definite the steps stop, or with
# `modify` go uphill along its eigenvectors, each scaled by its curvature's
# size (see uphill()). Gives the last point reached, `par`, with its
# `at_estimate`, the number of `steps` taken, whether they `converged`, the
# `information` (the negative Hessian, NULL where it is not positive
# definite) and the `next_step` that it predicts where the steps converge
# quadratically (the predicted gain fell a hundredfold in the last step),
# else 0.
newton_steps <- function(estimate, theta, N, converged, report, modify = FALSE,
                         max_steps = 10L, max_halvings = 6L, close = 0) {
  point <- estimate(theta, TRUE)
  hessian <- point$hessian
  stale <- FALSE
  steps <- 0L
  root <- NULL
  direction <- 0
  gain <- previous_gain <- Inf
  reached <- function(converged) {
    list(par = theta, at_estimate = point, steps = steps, converged = converged,
         information = if (!is.null(root)) -hessian,
         next_step = if (gain <= 0.01 * previous_gain) direction else 0)
  }
  repeat {
    root <- tryCatch(chol(-hessian), error = function(e) NULL)
    if (is.null(root) && !modify) return(reached(FALSE))
    direction <- if (is.null(root)) uphill(hessian, point$gradient) else
      backsolve(root, forwardsolve(t(root), point$gradient))
    gain <- sum(point$gradient * direction) / 2 / N
    if (!is.null(root) && gain <= converged(point)) {
      report(point)
      return(reached(TRUE))
    }
    if (stale) {
      point <- estimate(theta, TRUE)
      hessian <- point$hessian
      stale <- FALSE
      next
    }
    report(point)
    if (steps == max_steps) return(reached(FALSE))
    previous_gain <- gain
    fresh <- gain > close
    for (halving in 0:max_halvings) {
      next_point <- estimate(theta + direction / 2^halving, fresh)
      if (next_point$value > point$value - within_error(point, next_point, gain * N)) break
      if (halving == max_halvings) return(reached(FALSE))
    }
    theta <- theta + direction / 2^halving
    point <- next_point
    steps <- steps + 1L
    if (fresh) hessian <- point$hessian else stale <- TRUE
  }
}

# How far below the last value a step may land and count as rising: where
# the predicted `gain` is within the estimated integration errors of the two
# values (at `tol`), their difference is rounding of the integrals, not a
# step that overshot.
within_error <- function(point, next_point, gain) {
  error <- max(point$error %||% 0, next_point$error %||% 0)
  if (gain <= error) error else 0
}

# A step uphill where the Hessian is not negative definite: the Newton step
# with each eigenvalue of the Hessian replaced by minus its size, at least
# 1e-6 of the largest.
uphill <- function(hessian, gradient) {
  decomposition <- eigen(hessian, symmetric = TRUE)
  size <- pmax(abs(decomposition$values), 1e-6 * max(abs(decomposition$values)))
  vectors <- decomposition$vectors
  drop(vectors %*% (crossprod(vectors, gradient) / size))
}

# A function that reports one step of progress of the fit whose frame is
# `envir`: on a cli progress bar, which appears once the fit has run for two
# seconds (cli's option `cli.progress_show_after`), in an interactive session
# or where the option `quadmom.progress` is TRUE; and through progressr when
# it is installed, for the handlers the user has turned on (also in future
# workers).
fit_progress <- function(steps, envir) {
  reporters <- list()
  if (isTRUE(getOption("quadmom.progress", interactive()))) {
    bar <- cli::cli_progress_bar("factor_fit()", total = NA, clear = TRUE, .envir = envir,
                                 format = "{cli::pb_spin} factor_fit(): {cli::pb_status} [{cli::pb_elapsed}]")
    reporters$cli <- function(message) {
      cli::cli_progress_update(id = bar, status = message, .envir = envir)
    }
  }
  if (requireNamespace("progressr", quietly = TRUE)) {
    step <- progressr::progressor(steps = steps, envir = envir)
    reporters$progressr <- function(message) step(message = message)
  }
  function(message) {
    for (report in reporters) report(message)
    invisible()
  }
}

# The covariance of the working parameters: the inverse observed
# `information` (the negative Hessian; `hessian(theta)` where it is NULL),
# the inverse outer product of the rows' gradients (`opg`), or the sandwich
# of both.
working_covariance <- function(se, opg, information, hessian, theta) {
  if (se == "opg") return(inverse_or_na(opg, "outer product of the gradients"))
  if (is.null(information)) information <- -hessian(theta)
  inverse <- inverse_or_na(information, "negative Hessian")
  if (se == "hessian") inverse else inverse %*% opg %*% inverse
}

# The Hessian from differences of `gradient` (steps of 1e-4 relative):
# forward from `base`, the gradient at `theta` where it is at hand (p
# passes for p parameters), central otherwise (2p passes); symmetrised.
difference_hessian <- function(gradient, theta, base = NULL) {
  steps <- 1e-4 * pmax(abs(theta), 1)
  hessian <- vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, steps[k])
    if (is.null(base)) {
      (gradient(theta + e) - gradient(theta - e)) / (2 * steps[k])
    } else {
      (gradient(theta + e) - base) / steps[k]
    }
  }, numeric(length(theta)))
  (hessian + t(hessian)) / 2
}

# The inverse of a symmetric matrix that should be positive definite; NA
# with a warning where it is not.
inverse_or_na <- function(x, what) {
  values <- eigen(x, symmetric = TRUE, only.values = TRUE)$values
  if (!(min(values) > 1e-10 * max(abs(values)))) {
    warning(sprintf("factor_fit(): the %s is not positive definite at the estimate; the standard errors are NA. The model may not be identified.",
                    what), call. = FALSE)
    return(matrix(NA_real_, nrow(x), ncol(x)))
  }
  solve(x)
}
