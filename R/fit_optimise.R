# The optimiser of a factor fit, its progress and its standard errors.

# Far from the optimum the optimiser needs the way, not the last digits:
# each row's likelihood to the relative accuracy of the option
# quadmom.loose_tol (1e-6), by a ladder of rules from order 6, is enough to
# find it. Much looser, the bias of the loose optimum along a direction in
# which the likelihood is nearly flat (three oblique factors of nine tests)
# leaves the Newton steps too far to converge. NULL where the option is at
# or below the fit's `tol`: the fit then runs at `tol` throughout.
loose_precision <- function(tol) {
  loose <- getOption("quadmom.loose_tol", 1e-6)
  if (!is.numeric(loose) || length(loose) != 1 || !(loose > 0 && loose < 1)) {
    stop("The option `quadmom.loose_tol` must be a number between 0 and 1.", call. = FALSE)
  }
  if (loose > tol) list(tol = loose, start = 6L)
}

# Maximises the log-likelihood of `evaluator` (of fit_evaluator()) from
# `theta`, in two stages: optim(BFGS) on the average negative log-likelihood
# at the loose precision (of loose_precision()), then Newton steps at the
# fit's `tol` with the Hessian from forward differences of the gradient,
# kept as the observed `information` at the estimate. Where the Newton steps
# fail, BFGS runs at `tol` from the best point they reached, as it does from
# the start without a loose precision (and the information is NULL).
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
    function(theta) {
      passes[[stage]] <<- passes[[stage]] + 1L
      evaluate(theta)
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
  loose <- bfgs(counted("loose", function(theta) evaluator$evaluate(theta, precision)),
                theta, N, control, report)
  if (loose$convergence != 0) {
    return(c(loose[c("par", "convergence", "message", "counts")],
             list(at_estimate = estimate(normalise(loose$par)), information = NULL,
                  passes = passes)))
  }
  gradient <- counted("information", function(theta) {
    progress("standard errors")
    evaluator$evaluate(theta)$gradient
  })
  newton <- newton_steps(estimate, gradient, normalise(loose$par), N, control$reltol, report)
  if (!newton$converged) return(at_tol(newton$par, loose$counts + newton$steps))
  list(par = newton$par, convergence = 0L, message = NULL,
       counts = loose$counts + newton$steps, at_estimate = newton$at_estimate,
       information = newton$information, passes = passes)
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

# Newton steps from `theta` near the optimum, with the Hessian at `theta`
# (from forward differences of `gradient`) kept for every step: they
# converge when the gain they predict on the average log-likelihood is
# within 1e-4 `reltol` (optim()'s relative tolerance), which puts the
# estimate about six digits closer than BFGS's test of its last step does,
# at the cost of a pass or a few. A step that does not raise the
# log-likelihood is halved (a direction in which it is nearly flat
# overshoots far from the quadratic). Gives the last point reached, `par`,
# with its `at_estimate` (of `estimate`), the number of `steps` taken,
# whether they `converged`, and the `information` (NULL where it is not
# positive definite).
newton_steps <- function(estimate, gradient, theta, N, reltol, report, max_steps = 10L,
                         max_halvings = 6L) {
  point <- estimate(theta)
  information <- -difference_hessian(gradient, theta, point$gradient)
  root <- tryCatch(chol(information), error = function(e) NULL)
  reached <- function(steps, converged) {
    list(par = theta, at_estimate = point, steps = steps, converged = converged,
         information = if (!is.null(root)) information)
  }
  if (is.null(root)) return(reached(0L, FALSE))
  for (steps in 0:max_steps) {
    report(point)
    direction <- backsolve(root, forwardsolve(t(root), point$gradient))
    gain <- sum(point$gradient * direction) / 2 / N
    if (gain <= 1e-4 * reltol * (abs(point$value) / N + reltol)) return(reached(steps, TRUE))
    if (steps == max_steps) return(reached(steps, FALSE))
    for (halving in 0:max_halvings) {
      next_point <- estimate(theta + direction / 2^halving)
      if (next_point$value > point$value) break
      if (halving == max_halvings) return(reached(steps, FALSE))
    }
    theta <- theta + direction / 2^halving
    point <- next_point
  }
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
# `information` (the negative Hessian; by central differences of
# `gradient` at `theta` where it is NULL), the inverse outer product of the
# rows' gradients (`opg`), or the sandwich of both.
working_covariance <- function(se, opg, information, gradient, theta) {
  if (se == "opg") return(inverse_or_na(opg, "outer product of the gradients"))
  if (is.null(information)) information <- -difference_hessian(gradient, theta)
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
