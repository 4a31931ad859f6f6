#' Log-likelihood of censored and exact data under a factor model
#'
#' One log-likelihood contribution per observation (row) of the factor model
#' of [truncated_moments()], for data where each coordinate is either
#' observed exactly or censored to an interval: the Tobit and censored factor
#' models, selection models, item factor models with probit links.
#'
#' Row \eqn{j} of `lower` and `upper` is one observation. Coordinate \eqn{i}
#' of it is
#' * censored to (`lower[j, i]`, `upper[j, i]`) when `lower[j, i] < upper[j, i]`
#'   (either bound may be infinite), and contributes the probability of that
#'   interval given the factors;
#' * missing when both bounds are `NA` (or `-Inf` and `Inf`), and contributes
#'   nothing;
#' * observed exactly when `lower[j, i] == upper[j, i]` (finite), and
#'   contributes its density given the factors (the convention of
#'   interval-censored survival data).
#'
#' The contribution of row \eqn{j} is the log of the integral over the factors
#' \eqn{f \sim N(m, \Sigma)} of the product of these terms, computed on the
#' log scale throughout, in compiled code, by the integrator of
#' [truncated_moments()] (see its section on accuracy): each row to `tol`
#' by adaptive Gauss-Hermite grids of rising order centred at the mode of its
#' own integrand (exact coordinates enter the mode search as well), or by
#' nested adaptive Gauss-Kronrod rules where a coordinate has a sharp edge
#' over one or two factors (a small `sd` against its loadings); with three
#' to twelve factors, by the dimension-adaptive sparse grids of
#' [truncated_moments()] on the same mode-centred coordinates; more than
#' twelve factors need an `order`. With an
#' `order`, every row takes the adaptive tensor grid of that order, over any
#' number of factors, whose error is estimated by its difference from the
#' grid of half the order (ten times that at a sharp edge); an estimate of
#' 1 or more is warned of. A sparse grid of a fixed level is had from
#' [truncated_moments()] only.
#'
#' With `score = TRUE` the derivatives of each contribution come from the
#' same grid, as the posterior expectation of the derivatives of the
#' log-integrand (the derivative of an interval probability is a density, of
#' a density its argument times it). For an exact coordinate, `lower` and
#' `upper` both hold the derivative with respect to its value. The
#' derivative with respect to `latent_cov` is the symmetric matrix \eqn{G}
#' with \eqn{d \log p = tr(G\, d\Sigma)} for a symmetric change
#' \eqn{d\Sigma}: an element off the diagonal moves with its mirror image,
#' so the derivative with respect to a covariance \eqn{\Sigma_{kl} =
#' \Sigma_{lk}} is \eqn{2 G_{kl}}. It equals
#' \eqn{\Sigma^{-1} (E[(f - m)(f - m)^\top \mid y] - \Sigma) \Sigma^{-1} / 2}
#' and is computed from the loadings' derivatives; for a singular
#' `latent_cov` it is the derivative within its range.
#'
#' Observations are independent and run on `threads` OpenMP threads (where
#' the compiler supports OpenMP); the results are identical for every number
#' of threads. Rows alike (the same bounds and means, as ordinal and binary
#' data have many) are computed once, with the results each has alone. The default is `getOption("quadmom.threads", 2)`, in line with
#' CRAN's policy of at most two threads unless asked for more, and never more
#' than [parallelly::availableCores()]: one inside a future worker. A larger
#' `threads` is capped at the available cores, with a message. A user
#' interrupt stops the work within a fraction of a second.
#'
#' @inheritSection truncated_moments Reproducibility
#'
#' @section Clusters:
#' With `cluster`, the nodes of a cluster of R processes compute the rows.
#' The rows are split into fixed chunks, by their pattern of exact, censored
#' and missing coordinates and then into pieces of at most 8192 rows,
#' whatever the cluster and the threads; the chunks go to the nodes by their
#' estimated cost, and each node computes its rows on `threads` threads at
#' most, capped as here at the cores that [parallelly::availableCores()]
#' grants on the node, and at its share of them where one host runs several
#' nodes. The results come back in the order of the rows, identical to those
#' computed without a cluster (given the same builds of R, BLAS and quadmom
#' on every node, and the same erfc: see Reproducibility).
#'
#' The user starts and stops the cluster: [parallel::makeCluster()] or
#' [parallelly::makeClusterPSOCK()] (local or remote hosts), or
#' `mirai::make_cluster()` (daemons started locally, over SSH or by a
#' scheduler through mirai's own launch configuration). Before any data are
#' sent, every node must have quadmom of the version loaded here, else the
#' call is refused. A node that dies, or that does not answer within
#' `getOption("quadmom.cluster_timeout", 600)` seconds, stops the call with
#' an error of class `"quadmom_node_error"` naming it, once the other nodes
#' have finished their part (which the call then drops). An interrupt here
#' interrupts the nodes' work on this host (nodes on other hosts finish
#' their current call first). Nothing stays on the nodes afterwards.
#'
#' `cluster =` spreads one large computation over processes and machines.
#' `future::plan(future::cluster, workers = cl)` is another thing: each
#' future runs a whole call in one worker, on one thread (`availableCores()`
#' is 1 there), with its data sent along. Use it for many independent calls
#' (simulations, bootstraps) with `future.apply::future_lapply()`; use
#' `cluster =` for one data set too large or too slow for one machine, and
#' for [factor_fit()], which then sends its data once for the whole fit.
#'
#' @param lower,upper Bounds: N x n matrices or numeric data frames, one row
#'   per observation (a vector is one observation). `lower == upper` marks an
#'   exact value, `NA` in both a missing one. Their row and column names
#'   name the results.
#' @param mu Location of the coordinates: a vector of length n (the same for
#'   every observation) or an N x n matrix (for example regression means).
#' @param sd Standard deviation of each coordinate given the factors, positive,
#'   of length n or 1.
#' @param loadings The n x q matrix of loadings; a vector is one factor.
#' @param latent_mean,latent_cov Mean and covariance of the factors.
#' @param order `NULL` (the default) for each row to `tol` (up to twelve
#'   factors); or the number of Gauss-Hermite nodes per factor of each
#'   row's adaptive grid, from 1 to 500, whose tensor grid must fit in
#'   2^32 - 1 indices.
#' @param tol The accuracy to reach, a single positive number: the absolute
#'   error of each log-likelihood contribution (the relative error of its
#'   probability), and with moments the error relative to the conditional
#'   standard deviations.
#' @param score `TRUE` to add the derivatives as the attribute `"score"`.
#' @param threads Number of threads, a whole number of at least 1; `NULL`
#'   for the default described above. With a `cluster`, the threads of each
#'   node.
#' @param cluster `NULL` (the default) to compute in this process; or a
#'   cluster of R processes of the parallel package's kind, whose nodes
#'   compute the rows: see the section on clusters of [factor_loglik()].
#' @return A vector of N log-likelihood contributions of class
#'   `"factor_loglik"`, named by the rows of `lower`, with the attribute
#'   `"error"`, the estimated absolute error of each. With `score = TRUE` its
#'   attribute `"score"` is a list of derivatives of each contribution with
#'   respect to `mu`, `sd`, `lower` and `upper` (N x n matrices), `loadings`
#'   (an N x n x q array), `latent_mean` (N x q) and `latent_cov` (an
#'   N x q x q array, see Details), named by the rows, coordinates and
#'   factors, and the attribute
#'   `"score_error"` the largest estimated error of each row's derivatives.
#'   Rows whose estimated error stays above `tol` (with `order = NULL`) are
#'   named in one warning. It prints compactly; `c()` or [as.vector()] give
#'   the plain numbers.
#' @section Errors: Bad input is refused with a message naming the argument,
#'   and the row where a row is at fault. A row whose mode search fails is
#'   named in the error, as is one whose grid does not fit in memory; on a
#'   cluster as well.
#' @seealso [conditional_moments()] for the moments given the data and the
#'   factor scores.
#' @family likelihood
#' @export
#' @examples
#' # a one-factor Tobit model: three coordinates censored below 0
#' set.seed(1)
#' f <- rnorm(5)
#' y <- outer(f, c(0.8, 0.6, 0.7)) + matrix(rnorm(15, sd = 0.5), 5)
#' lower <- ifelse(y > 0, y, -Inf)
#' upper <- ifelse(y > 0, y, 0)
#' ll <- factor_loglik(lower, upper, c(0, 0, 0), 0.5, matrix(c(0.8, 0.6, 0.7)),
#'                     score = TRUE)
#' sum(ll)
#' colSums(attr(ll, "score")$mu)
factor_loglik <- function(lower, upper, mu, sd, loadings,
                          latent_mean = rep(0, NCOL(loadings)),
                          latent_cov = diag(NCOL(loadings)), order = NULL, score = FALSE,
                          threads = NULL, tol = 1e-8, cluster = NULL) {
  check_flag(score, "score")
  result <- observation_results(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                                order, threads, tol, score = score, moments = FALSE,
                                caller = "factor_loglik", cluster = cluster)
  labels <- result$labels
  loglik <- stats::setNames(result$loglik, labels$rows)
  attr(loglik, "error") <- result$error
  if (score) {
    attr(loglik, "score") <- labelled_score(result$score, labels)
    attr(loglik, "score_error") <- result$score_error
  }
  class(loglik) <- "factor_loglik"
  loglik
}

#' Moments given censored and exact data under a factor model
#'
#' For each observation of [factor_loglik()], the mean and covariance of its
#' coordinates given its data (an exact coordinate has its value and zero
#' variance, a censored one is truncated to its interval), its
#' log-likelihood, and the posterior mean and covariance of the factors: the
#' expectations of an EM algorithm, and factor scores for censored data.
#'
#' @inheritParams factor_loglik
#' @return An object of class `"conditional_moments"`, a list with `mean`
#'   (N x n), `cov` (n x n x N), `log_prob` (N; the log-likelihood
#'   contributions of [factor_loglik()]), `factor_mean` (N x q), `factor_cov`
#'   (q x q x N) and `error` (N), the estimated absolute error of each
#'   `log_prob`, named by the rows, coordinates and factors of the input. It
#'   prints compactly, and [as.data.frame()] gives one row per observation
#'   (see [conditional_moments-methods]). A missing coordinate has its
#'   conditional mean given the rest of its row. Each row aims at `tol` for its probability and, relative
#'   to the conditional standard deviations, for its moments; rows that miss
#'   it are named in one warning.
#' @inheritSection factor_loglik Reproducibility
#' @section Errors: As [factor_loglik()]; a row whose data have probability
#'   zero at working precision is refused, since its moments are undefined.
#' @family likelihood
#' @export
#' @examples
#' lower <- rbind(c(-Inf, 0.4, 1), c(0, -Inf, -Inf))
#' upper <- rbind(c(0, 0.4, Inf), c(Inf, 0, Inf))
#' cm <- conditional_moments(lower, upper, c(0, 0, 0), 0.6, matrix(c(0.8, 0.6, 0.7)))
#' cm
#' as.data.frame(cm)
conditional_moments <- function(lower, upper, mu, sd, loadings,
                                latent_mean = rep(0, NCOL(loadings)),
                                latent_cov = diag(NCOL(loadings)), order = NULL,
                                threads = NULL, tol = 1e-8, cluster = NULL) {
  result <- observation_results(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                                order, threads, tol, score = FALSE, moments = TRUE,
                                caller = "conditional_moments", cluster = cluster)
  labels <- result$labels
  moments <- result$moments
  structure(list(mean = with_dimnames(moments$mean, labels$rows, labels$coordinates),
                 cov = with_dimnames(moments$cov, labels$coordinates, labels$coordinates,
                                     labels$rows),
                 log_prob = stats::setNames(result$loglik, labels$rows),
                 factor_mean = with_dimnames(moments$factor_mean, labels$rows, labels$factors),
                 factor_cov = with_dimnames(moments$factor_cov, labels$factors, labels$factors,
                                            labels$rows),
                 error = stats::setNames(result$error, labels$rows)),
            class = "conditional_moments")
}

# The compiled results for checked arguments, with the labels of the rows,
# coordinates and factors; rows above `tol` are warned of unless `warn` is
# FALSE. With a `cluster`, its nodes compute the rows (`threads` on each).
# With `score` and `hessian`, the result's `hessian` holds each row's second
# derivatives by mu, sd and the loadings, N x n (2 + q) x n (2 + q). Rows
# alike are computed once, unless `share` is FALSE (for rows known to
# differ). Without `twin_check`, the sparse grids of many factors skip the
# check against their twins (see factor_observations()).
observation_results <- function(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                                order, threads, tol, score, moments, caller, warn = TRUE,
                                cluster = NULL, start = default_order, hessian = FALSE,
                                share = TRUE, twin_check = TRUE) {
  check_tol(tol)
  if (!is.null(cluster)) {
    check_cluster(cluster)
    threads <- cluster_threads(threads)
  }
  args <- check_sample_args(lower, upper, mu, sd, loadings, latent_mean, latent_cov, order,
                            if (is.null(cluster)) threads else 1L)
  if (!is.null(order)) order <- args$order
  settings <- list(order = order, tol = tol, score = score, moments = moments,
                   budget = max_evaluations(), start = start, hessian = hessian,
                   twin_check = twin_check)
  compute <- function(args) {
    if (is.null(cluster)) {
      compiled_observations(args, settings, args$threads)
    } else {
      cluster_observations(args, settings, cluster, threads)
    }
  }
  # the rows alike take their results, at their full size, from the others
  check_observation_sizes(nrow(args$lower), ncol(args$lower), ncol(args$loadings), score,
                          moments, hessian)
  result <- if (share) each_distinct_row(args, compute) else compute(args)
  if (warn) warn_rows(result$scaled_error, order, tol, caller)
  result$labels <- args$labels
  result
}

# The compiled results of the rows of checked arguments.
compiled_observations <- function(args, settings, threads) {
  order <- settings$order
  rules <- integrator_rules(order, ncol(args$loadings), settings$start %||% default_order)
  factor_observations(args$lower, args$upper, args$mu, args$sd, args$loadings,
                      args$latent_mean, args$latent_cov, rules$nodes, rules$weights,
                      rules$orders, rules$lower_orders, settings$tol, if (is.null(order)) 0L else order,
                      settings$budget, settings$score, settings$moments,
                      isTRUE(settings$hessian), !isFALSE(settings$twin_check), threads)
}

# One warning for the rows whose estimated error is too large: above `tol`,
# or at a fixed `order` of 1 or more.
warn_rows <- function(scaled_error, order, tol, caller) {
  if (is.null(order)) {
    warn_rows_inaccurate(scaled_error, tol, caller)
  } else {
    warn_rows_unusable(scaled_error, order, caller)
  }
}

# Whether each row is one that warn_rows() warns of.
row_flagged <- function(scaled_error, order, tol) {
  if (is.null(order)) !(scaled_error <= tol) else is_unusable(scaled_error)
}

# The derivatives with the names of the rows, coordinates and factors.
labelled_score <- function(score, labels) {
  rows <- labels$rows
  coordinates <- labels$coordinates
  factors <- labels$factors
  for (part in c("mu", "sd", "lower", "upper")) {
    score[[part]] <- with_dimnames(score[[part]], rows, coordinates)
  }
  score$loadings <- with_dimnames(score$loadings, rows, coordinates, factors)
  score$latent_mean <- with_dimnames(score$latent_mean, rows, factors)
  score$latent_cov <- with_dimnames(score$latent_cov, rows, factors, factors)
  score
}

# `x` with these dimnames, or none when all are NULL.
with_dimnames <- function(x, ...) {
  names <- list(...)
  if (!all(vapply(names, is.null, logical(1)))) dimnames(x) <- names
  x
}

# One warning for the rows whose estimated error is above `tol`.
warn_rows_inaccurate <- function(scaled_error, tol, caller) {
  missed <- which(!(scaled_error <= tol))
  if (length(missed) == 0) return(invisible())
  shown <- utils::head(missed, 5)
  warning(sprintf("%s(): %d row%s reached an estimated error above `tol` = %s (the largest %s, row %d): row%s %s%s; raise `tol`.",
                  caller, length(missed), plural(length(missed)), format(tol),
                  format(max(scaled_error[missed]), digits = 2),
                  missed[which.max(scaled_error[missed])], plural(length(shown)),
                  paste(shown, collapse = ", "), if (length(missed) > 5) ", ..." else ""),
          call. = FALSE)
}
