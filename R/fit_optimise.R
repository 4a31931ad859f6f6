# The optimiser of a factor fit, its progress and its standard errors.

# optim(BFGS) on the average negative log-likelihood; `evaluate` gives the
# log-likelihood with its gradient, kept for the call that asks for the
# gradient at the same point.
maximise <- function(evaluate, theta, N, control, trace, progress) {
  last <- list(theta = NULL)
  at <- function(theta) {
    if (!identical(theta, last$theta)) last <<- c(list(theta = theta), evaluate(theta))
    last
  }
  iteration <- 0L
  objective <- function(theta) -at(theta)$value / N
  gradient <- function(theta) {
    point <- at(theta)
    iteration <<- iteration + 1L
    message <- sprintf("iteration %d: log-likelihood %s, largest gradient %s", iteration,
                       format(point$value, digits = 10),
                       format(max(abs(point$gradient)), digits = 3))
    if (trace) cat(message, "\n", sep = "")
    progress(message)
    -point$gradient / N
  }
  stats::optim(theta, objective, gradient, method = "BFGS", control = control)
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

# The covariance of the working parameters: the inverse observed information
# (the Hessian by central differences of the gradient), the inverse outer
# product of the rows' gradients (`opg`), or the sandwich of both.
working_covariance <- function(se, opg, total_gradient, theta) {
  if (se == "opg") return(inverse_or_na(opg, "outer product of the gradients"))
  information <- -difference_hessian(total_gradient, theta)
  inverse <- inverse_or_na(information, "negative Hessian")
  if (se == "hessian") inverse else inverse %*% opg %*% inverse
}

difference_hessian <- function(gradient, theta) {
  steps <- 1e-4 * pmax(abs(theta), 1)
  hessian <- vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, steps[k])
    (gradient(theta + e) - gradient(theta - e)) / (2 * steps[k])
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
