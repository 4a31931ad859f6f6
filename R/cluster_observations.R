# factor_loglik() and conditional_moments() on a cluster: the rows in their
# fixed chunks, spread over the nodes by cost; each node computes its rows
# as this process would, and the results are put back in the order of the
# rows, identical to those of one process.

# The compiled results of checked arguments, computed on the nodes of
# `cluster`, each with `threads` at most (see node_threads()).
cluster_observations <- function(args, settings, cluster, threads) {
  chunks <- data_chunks(args$lower, args$upper)
  session <- open_session(cluster)
  on.exit(close_session(session))
  start_session(session, threads)
  owner <- assign_chunks(chunks$cost, session$speed)[chunks$chunk]
  holders <- sort(unique(owner))
  rows <- lapply(holders, function(i) chunks$rows[owner == i])
  model <- args[c("sd", "loadings", "latent_mean", "latent_cov")]
  answers <- run_on_nodes(session, holders, "node_observations",
                          function(k) {
                            list(c(lapply(args[c("lower", "upper", "mu")], function(x) {
                              x[rows[[k]], , drop = FALSE]
                            }), model), settings, threads, session$hosts, rows[[k]])
                          })
  gather_rows(answers, rows, nrow(args$lower))
}

# On a node: the compiled results of some rows of the data, an error naming
# the row of the whole data.
node_observations <- function(args, settings, threads, hosts, rows) {
  with_rows_named(rows, compiled_observations(args, settings, node_threads(threads, hosts)))
}

# The results of the rows of each answer put together, each row at its
# place among N: the observations run along the first dimension of each
# result, except the covariances of the moments, along the last.
gather_rows <- function(answers, rows, N) {
  gather <- function(parts, name) {
    first <- parts[[1]]
    # what was not asked for is NULL in every part
    if (is.null(first)) return(NULL)
    if (is.list(first)) {
      return(stats::setNames(lapply(names(first), function(part) {
        gather(lapply(parts, `[[`, part), part)
      }), names(first)))
    }
    shape <- dim(first) %||% length(first)
    along <- row_dimension(name, shape)
    shape[along] <- N
    out <- array(first[0], shape)
    index <- rep(list(TRUE), length(shape))
    for (k in seq_along(parts)) {
      index[[along]] <- rows[[k]]
      out <- do.call(`[<-`, c(list(out), index, list(value = parts[[k]])))
    }
    if (is.null(dim(first))) as.vector(out) else out
  }
  gather(answers, "")
}
