# The log-likelihood of a factor fit summed over the fixed chunks of its
# rows, here or on the nodes of a cluster: each chunk gives one sum of the
# log-likelihood, its error and its gradient, and the sums are added in
# chunk order, so that a fit is the same, bit for bit, on any cluster, with
# any number of threads, and without a cluster. On a cluster the data go to
# the nodes once, each node keeps its chunks until the evaluator is closed,
# and each evaluation sends the parameters only.

# An evaluator of the fit's log-likelihood: `evaluate(theta, precision,
# hessian)` gives its `value`, `gradient` and with `hessian` its second
# derivatives, to the fit's `tol` or to the `tol` of `precision` by the
# ladder of rules from its order `start`;
# `estimate(theta, hessian)` adds, at the fit's `tol`, the `error`, the outer
# product of the rows' gradients (`opg`), the rows to warn of (`flagged`,
# for warn_flagged_rows()) and with `hessian` the log-likelihood's second
# derivatives (`hessian`, from the same grids); `close()`
# removes the data from the nodes. An error while evaluating carries in
# `start` the last parameters evaluated, on the scale of coef(), from which
# factor_fit(start = ) resumes.
fit_evaluator <- function(bounds, X, layout, tol, order, threads, cluster, selection = NULL) {
  chunks <- data_chunks(bounds$lower, bounds$upper)
  settings <- list(layout = layout, tol = tol, order = order, budget = max_evaluations(),
                   selection = selection[c("lower", "upper")])
  workers <- if (is.null(cluster)) {
    local_workers(fit_part(bounds, X, chunks, seq_along(chunks$rows), settings, threads))
  } else {
    cluster_workers(cluster, threads, bounds, X, chunks, settings)
  }
  n_chunks <- length(chunks$cost)
  final <- list(tol = tol, start = default_order)
  last <- NULL
  sums_at <- function(theta, estimate, precision, hessian = FALSE) {
    parts <- tryCatch(workers$sums(theta, estimate, precision, hessian), error = function(e) {
      stop(resumable(e, natural_parameters(last %||% theta, layout)))
    })
    last <<- theta
    parts
  }
  evaluate <- function(theta, precision = final, hessian = FALSE) {
    parts <- sums_at(theta, FALSE, precision, hessian)
    totals <- chunk_totals(parts, "sums", n_chunks)
    list(value = totals[1], gradient = totals[-(1:2)],
         hessian = if (hessian) working_hessian(chunk_totals(parts, "hessian", n_chunks), theta,
                                                layout))
  }
  estimate <- function(theta, hessian = FALSE) {
    parts <- sums_at(theta, TRUE, final, hessian)
    totals <- chunk_totals(parts, "sums", n_chunks)
    p <- length(theta)
    list(loglik = totals[1], value = totals[1], error = totals[2], gradient = totals[-(1:2)],
         opg = matrix(chunk_totals(parts, "opg", n_chunks), p, p),
         hessian = if (hessian) working_hessian(chunk_totals(parts, "hessian", n_chunks), theta,
                                                layout),
         flagged = list(rows = unlist(lapply(parts, function(part) part$flagged$rows)),
                        scaled_error = unlist(lapply(parts, function(part) part$flagged$scaled_error))))
  }
  list(evaluate = evaluate, estimate = estimate, close = workers$close)
}

# The sums of every chunk, from the parts that the workers answered, added
# in chunk order.
chunk_totals <- function(parts, what, n_chunks) {
  parts <- Filter(function(part) length(part$chunks) > 0, parts)
  sums <- matrix(0, n_chunks, ncol(parts[[1]][[what]]))
  for (part in parts) sums[part$chunks, ] <- part[[what]]
  colSums(sums)
}

# The rows `flagged` at the estimate, as one warning over all the N rows.
warn_flagged_rows <- function(flagged, N, order, tol) {
  scaled_error <- numeric(N)
  scaled_error[flagged$rows] <- flagged$scaled_error
  warn_rows(scaled_error, order, tol, "factor_fit")
}

# An error that carries the parameters a fit can resume from; a node's
# fault says so.
resumable <- function(e, start) {
  e$start <- start
  if (inherits(e, "quadmom_node_error")) {
    e$message <- paste(e$message, "The fit's last parameters are in `start` of this error, from which `factor_fit(start = )` resumes.")
  }
  class(e) <- unique(c("quadmom_fit_error", class(e)))
  e
}

# The workers of a fit without a cluster: this process.
local_workers <- function(part) {
  list(sums = function(theta, estimate, precision, hessian) {
    list(chunk_sums(part, theta, estimate, precision, hessian))
  },
       close = function() invisible())
}

# The workers of a fit on a cluster: its nodes, each keeping the chunks
# given to it by their cost and evaluating them at each call. A node of a
# mirai cluster is any daemon, so every node is called at once, and each
# answers for the chunks it keeps. A failure while the data go out closes
# the session before it is raised.
cluster_workers <- function(cluster, threads, bounds, X, chunks, settings) {
  session <- open_session(cluster)
  ready <- FALSE
  on.exit(if (!ready) close_session(session))
  start_session(session, threads)
  everyone <- seq_along(cluster)
  owner <- assign_chunks(chunks$cost, session$speed)[chunks$chunk]
  run_on_nodes(session, everyone, "node_keep_part", function(i) {
    list(session$key, fit_part(bounds, X, chunks, which(owner == i), settings, NULL),
         threads, session$hosts)
  })
  ready <- TRUE
  n_chunks <- length(chunks$cost)
  list(sums = function(theta, estimate, precision, hessian) {
    parts <- run_on_nodes(session, everyone, "node_chunk_sums",
                          rep(list(list(session$key, theta, estimate, precision, hessian)),
                              length(everyone)))
    check_coverage(parts, n_chunks)
    parts
  }, close = function() close_session(session))
}

# Refuses answers that do not cover every chunk once.
check_coverage <- function(parts, n_chunks) {
  chunks <- unlist(lapply(parts, `[[`, "chunks"))
  if (length(chunks) != n_chunks || anyDuplicated(chunks) || !all(seq_len(n_chunks) %in% chunks)) {
    stop("The nodes of `cluster` did not answer for every part of the data once: its nodes must be distinct processes.",
         call. = FALSE)
  }
}

# On a node: keeps its part of a fit's data, evaluated with its own threads.
node_keep_part <- function(key, part, threads, hosts) {
  part$threads <- node_threads(threads, hosts)
  node_keep(key, part)
}

# What a worker needs for the chunks at `positions` of chunks$rows: their
# rows of the data, the chunk of each, the batches of whole chunks it
# evaluates at once with the distinct rows of each, and the settings of the
# fit.
fit_part <- function(bounds, X, chunks, positions, settings, threads) {
  rows <- chunks$rows[positions]
  chunk <- chunks$chunk[positions]
  lower <- bounds$lower[rows, , drop = FALSE]
  upper <- bounds$upper[rows, , drop = FALSE]
  X <- X[rows, , drop = FALSE]
  batches <- chunk_batches(chunk)
  distinct <- lapply(batches, function(at) {
    distinct_rows(lower[at, , drop = FALSE], upper[at, , drop = FALSE], X[at, , drop = FALSE])
  })
  c(list(lower = lower, upper = upper, X = X, rows = rows, chunk = chunk,
         batches = batches, distinct = distinct, threads = threads),
    settings)
}

# On a node: the sums of the chunks that it keeps under `key`.
node_chunk_sums <- function(key, theta, estimate, precision, hessian) {
  chunk_sums(get(key, envir = node_store, inherits = FALSE), theta, estimate, precision,
             hessian)
}

# The sums of each chunk of a worker's part at `theta`: a matrix `sums` of
# the log-likelihood, its error and its gradient, one row per chunk (in
# `chunks`); at the estimate also `opg`, each chunk's outer product of its
# rows' gradients (p^2 columns), `flagged`, the rows to warn of, and with
# `hessian` each chunk's sums of its rows' derivatives (of hessian_sums()),
# from whose total working_hessian() gives the second derivatives.
chunk_sums <- function(part, theta, estimate, precision, hessian = FALSE) {
  if (length(part$rows) == 0) return(list(chunks = integer()))
  batches <- lapply(seq_along(part$batches), function(k) {
    batch_sums(part, part$batches[[k]], part$distinct[[k]], theta, estimate, precision,
               hessian)
  })
  flagged <- lapply(batches, `[[`, "flagged")
  list(chunks = unique(part$chunk), sums = do.call(rbind, lapply(batches, `[[`, "sums")),
       opg = if (estimate) do.call(rbind, lapply(batches, `[[`, "opg")),
       hessian = if (hessian) do.call(rbind, lapply(batches, `[[`, "hessian")),
       flagged = list(rows = unlist(lapply(flagged, `[[`, "rows")),
                      scaled_error = unlist(lapply(flagged, `[[`, "scaled_error"))))
}

# The sums of the chunks of the rows `at` of a part, whose distinct rows are
# `distinct` (of distinct_rows()): each distinct row is evaluated once, and
# its results count for every row like it, so that the sums are those of
# the rows one by one.
batch_sums <- function(part, at, distinct, theta, estimate, precision, hessian = FALSE) {
  evaluated <- at[distinct$first]
  X <- part$X[evaluated, , drop = FALSE]
  bounds <- list(lower = part$lower[evaluated, , drop = FALSE],
                 upper = part$upper[evaluated, , drop = FALSE])
  selection <- if (!is.null(part$selection$lower)) {
    selection_rows(part$selection$lower, part$selection$upper, X)
  }
  result <- with_rows_named(part$rows[evaluated], with_budget(part$budget, fit_likelihood(
    theta, bounds, X, part$layout, precision$tol, part$order, part$threads, warn = FALSE,
    selection = selection, start = precision$start, hessian = hessian,
    twin_check = !isFALSE(precision$twin_check))))
  each <- distinct$index
  gradients <- row_gradients(result, theta, part$layout, X)[each, , drop = FALSE]
  chunk <- part$chunk[at]
  out <- list(sums = rowsum(cbind(result$loglik[each], result$error[each], gradients), chunk,
                            reorder = FALSE))
  if (estimate) {
    out$opg <- do.call(rbind, lapply(split(seq_along(chunk), chunk), function(k) {
      as.vector(crossprod(gradients[k, , drop = FALSE]))
    }))
    scaled_error <- result$scaled_error[each]
    flagged <- which(row_flagged(scaled_error, part$order, precision$tol))
    out$flagged <- list(rows = part$rows[at][flagged], scaled_error = scaled_error[flagged])
  }
  # by chunk in their sorted order, as split() gives them
  if (hessian) out$hessian <- hessian_sums(result, part$layout, X, each, chunk)
  out
}
