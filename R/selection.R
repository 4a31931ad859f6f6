# Samples selected by a rectangle: each row is observed only when its
# coordinates fall inside (`lower`, `upper`), so its likelihood is divided by
# the probability of the rectangle under the model.

# The checked rectangle `selection` for the coordinates, with the rows of
# the rectangle's likelihood: one per distinct row of the design `X` (the
# probability of the rectangle depends on the means), and the index of each
# observation's row among them.
fit_selection <- function(selection, coordinates, X) {
  if (is.null(selection)) return(NULL)
  if (!is.list(selection) || is.null(names(selection)) ||
      !all(names(selection) %in% c("lower", "upper")) || anyDuplicated(names(selection))) {
    stop("`selection` must be NULL or a list of `lower` and `upper`, the bounds of the rectangle that the rows were selected in.",
         call. = FALSE)
  }
  lower <- selection_bound(selection$lower, -Inf, "lower", coordinates)
  upper <- selection_bound(selection$upper, Inf, "upper", coordinates)
  if (any(lower >= upper)) {
    stop("`selection$lower` must be below `selection$upper` in every coordinate.",
         call. = FALSE)
  }
  selection_rows(lower, upper, X)
}

# The rectangle with the rows of its likelihood: one per distinct row of the
# design `X`, and the index of each observation's row among them.
selection_rows <- function(lower, upper, X) {
  keys <- apply(X, 1, function(x) paste(format(x, digits = 17), collapse = "\r"))
  distinct <- !duplicated(keys)
  count <- sum(distinct)
  list(lower = lower, upper = upper,
       rows = list(lower = matrix(lower, count, length(lower), byrow = TRUE),
                   upper = matrix(upper, count, length(upper), byrow = TRUE)),
       X = X[distinct, , drop = FALSE], index = match(keys, keys[distinct]))
}

selection_bound <- function(bound, default, what, coordinates) {
  n <- length(coordinates)
  if (is.null(bound)) return(stats::setNames(rep(default, n), coordinates))
  if (!is.numeric(bound) || !(length(bound) %in% c(1, n)) || anyNA(bound)) {
    stop(sprintf("`selection$%s` must be a number or a numeric vector of %d bounds, one per coordinate.",
                 what, n), call. = FALSE)
  }
  if (!is.null(names(bound)) && length(bound) == n) {
    if (!setequal(names(bound), coordinates)) {
      stop(sprintf("The names of `selection$%s` must be the names of the coordinates.", what),
           call. = FALSE)
    }
    bound <- bound[coordinates]
  }
  stats::setNames(rep_len(as.numeric(bound), n), coordinates)
}

# The bounds of the data within the rectangle: what a row tells is that it
# lies in its own bounds and in the rectangle (a missing coordinate in the
# rectangle's interval). A row outside the rectangle, or whose interval meets
# it in a single point, is refused.
selected_bounds <- function(bounds, selection) {
  N <- nrow(bounds$lower)
  lower <- pmax(bounds$lower, matrix(selection$lower, N, length(selection$lower), byrow = TRUE))
  upper <- pmin(bounds$upper, matrix(selection$upper, N, length(selection$upper), byrow = TRUE))
  outside <- which(lower > upper | (lower == upper & bounds$lower < bounds$upper),
                   arr.ind = TRUE)
  if (nrow(outside) > 0) {
    stop(sprintf("`selection` must contain the data: row %d, coordinate %d lies outside the rectangle.",
                 outside[1, 1], outside[1, 2]), call. = FALSE)
  }
  bounds$lower <- with_dimnames(lower, rownames(bounds$lower), colnames(bounds$lower))
  bounds$upper <- with_dimnames(upper, rownames(bounds$upper), colnames(bounds$upper))
  bounds
}

# What a fit records of the selection: the rectangle and the log-probability
# of it under the estimates `theta` for each observation.
selection_record <- function(selection, theta, layout, tol, order, threads) {
  if (is.null(selection)) return(NULL)
  model <- unpack(theta, layout)
  rectangle <- observation_results(
    selection$rows$lower, selection$rows$upper, selection$X %*% model$mean, model$sd,
    model$loadings, rep(0, layout$q), model$cor, order, threads, tol, score = FALSE,
    moments = FALSE, caller = "factor_fit", warn = FALSE, share = FALSE)
  list(lower = selection$lower, upper = selection$upper,
       log_prob = rectangle$loglik[selection$index])
}
