# factor_loglik(), conditional_moments() and factor_fit() on clusters of two
# local nodes against one process.

skip_if(under_valgrind(), "clusters of R processes are not run under valgrind")

# A cluster of two local nodes that load the quadmom under test.
start_cluster <- function(kind) {
  cl <- switch(kind, psock = parallel::makeCluster(2), mirai = mirai::make_cluster(2))
  parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())
  cl
}

# Stops each node, also where one has died.
stop_cluster <- function(cl) {
  if (inherits(cl, "miraiCluster")) return(mirai::stop_cluster(cl))
  for (i in rev(seq_along(cl))) {
    stopped <- try(parallel::stopCluster(cl[i]), silent = TRUE)
    if (inherits(stopped, "try-error")) close(cl[[i]]$con)
  }
}

# What the nodes keep: the entries of quadmom's store and the objects of
# more than 10 kB in their global environments (where a mirai daemon keeps
# the arguments of its last call).
left_on_nodes <- function(cl) {
  unlist(parallel::clusterCall(cl, function() {
    large <- Filter(function(x) utils::object.size(get(x, globalenv())) > 1e4, ls(globalenv()))
    c(ls(asNamespace("quadmom")$node_store), large)
  }))
}

# Censored, exact and missing data of a one-factor model.
cluster_data <- function(N = 150) {
  set.seed(30)
  y <- outer(stats::rnorm(N), c(0.8, 0.6, 0.7, 0.9)) + matrix(stats::rnorm(4 * N, sd = 0.5), N)
  dimnames(y) <- list(paste0("r", seq_len(N)), c("a", "b", "c", "d"))
  lower <- ifelse(y > 0, y, -Inf)
  upper <- pmax(y, 0)
  lower[c(3, 40), 2] <- upper[c(3, 40), 2] <- NA
  list(lower = lower, upper = upper)
}

# The fit without what tells how it was called.
fit_result <- function(fit) fit[setdiff(names(fit), c("call", "threads"))]

kinds <- c("psock", "mirai")

test_that("results on a cluster are identical to those of one process, and nothing stays on the nodes", {
  d <- cluster_data()
  L <- matrix(c(0.8, 0.6, 0.7, 0.9))
  loglik <- factor_loglik(d$lower, d$upper, rep(0, 4), 0.5, L, score = TRUE)
  moments <- conditional_moments(d$lower, d$upper, rep(0, 4), 0.5, L)
  fit <- factor_fit(d$lower, d$upper, threads = 1)
  expect_identical(fit_result(factor_fit(d$lower, d$upper, threads = 2)), fit_result(fit))
  for (kind in kinds) {
    if (kind == "mirai") skip_if_not_installed("mirai")
    cl <- start_cluster(kind)
    on.exit(stop_cluster(cl))
    expect_identical(factor_loglik(d$lower, d$upper, rep(0, 4), 0.5, L, score = TRUE,
                                   cluster = cl), loglik, label = kind)
    expect_identical(conditional_moments(d$lower, d$upper, rep(0, 4), 0.5, L, cluster = cl),
                     moments, label = kind)
    expect_identical(fit_result(factor_fit(d$lower, d$upper, cluster = cl)), fit_result(fit),
                     label = kind)
    expect_identical(left_on_nodes(cl), character(), label = kind)
    stop_cluster(cl)
    on.exit()
  }
})

test_that("a node that dies during a fit stops it with an error naming the node; the fit resumes from the error's parameters and nothing stays on the other node", {
  d <- cluster_data()
  cl <- start_cluster("psock")
  on.exit(stop_cluster(cl))
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  # node 1 ends its own process at its third evaluation
  parallel::clusterCall(cl[1], function() {
    calls <- new.env()
    calls$n <- 0
    trace("node_chunk_sums", where = asNamespace("quadmom"), print = FALSE,
          tracer = bquote({
            assign("n", get("n", .(calls)) + 1, envir = .(calls))
            if (get("n", .(calls)) == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
          }))
    invisible()
  })
  # node 2 is still at work on its third evaluation when node 1 dies, and
  # notes when that work is done
  parallel::clusterCall(cl[2], function() {
    calls <- new.env()
    calls$n <- 0
    calls$done <- FALSE
    assign("calls", calls, envir = globalenv())
    trace("node_chunk_sums", where = asNamespace("quadmom"), print = FALSE,
          tracer = bquote({
            assign("n", get("n", .(calls)) + 1, envir = .(calls))
            if (get("n", .(calls)) == 3) {
              Sys.sleep(1)
              assign("done", TRUE, envir = .(calls))
            }
          }))
    invisible()
  })
  # a hang would end in an error instead
  old <- options(quadmom.cluster_timeout = 60)
  on.exit(options(old), add = TRUE)
  error <- tryCatch(factor_fit(d$lower, d$upper, cluster = cl), error = identity)
  expect_s3_class(error, "quadmom_node_error")
  expect_s3_class(error, "quadmom_fit_error")
  expect_match(conditionMessage(error),
               sprintf("Node 1 of `cluster` (process %d on %s) ", pids[1],
                       Sys.info()[["nodename"]]), fixed = TRUE)
  expect_match(conditionMessage(error),
               "The fit's last parameters are in `start` of this error, from which `factor_fit(start = )` resumes.",
               fixed = TRUE)
  expect_identical(parallel::clusterCall(cl[2], function() ls(asNamespace("quadmom")$node_store)),
                   list(character()))
  # it finished that work, which an interrupt (that can break a node's
  # stream) would have cut short
  expect_true(parallel::clusterCall(cl[2], function() {
    calls <- get("calls", globalenv())
    rm("calls", envir = globalenv())
    calls$done
  })[[1]])
  fit <- factor_fit(d$lower, d$upper)
  expect_named(error$start, names(coef(fit)))
  expect_equal(coef(factor_fit(d$lower, d$upper, start = error$start)), coef(fit),
               tolerance = 1e-4)
  # the dead node is named again by the next call, before any data go out
  expect_error(factor_loglik(d$lower, d$upper, rep(0, 4), 0.5, c(0.8, 0.6, 0.7, 0.9),
                             cluster = cl),
               "Node 1 of `cluster` could not be sent its call", fixed = TRUE,
               class = "quadmom_node_error")
})

test_that("nodes without quadmom, or with another version, are refused", {
  nodes <- data.frame(host = c("h1", "h2", "h2"), pid = c(11L, 12L, 13L))
  cases <- list(
    list(c("0.1.0", NA, "0.1.0"),
         "Node 2 of `cluster` (process 12 on h2) does not have quadmom installed: install quadmom 0.1.0 on every node."),
    list(c("0.0.9", "0.1.0", NA),
         "Node 1 of `cluster` (process 11 on h1) has quadmom 0.0.9, not 0.1.0 as here, and so do 1 other nodes: install quadmom 0.1.0 on every node."))
  for (case in cases) {
    expect_error(quadmom:::refuse_other_versions(case[[1]], nodes, "0.1.0"), case[[2]],
                 fixed = TRUE)
  }
  expect_silent(quadmom:::refuse_other_versions(rep("0.1.0", 3), nodes, "0.1.0"))
  expect_error(factor_loglik(0, 1, 0, 1, 1, cluster = list()),
               "`cluster` must be NULL or a cluster of the parallel package's kind (from parallel::makeCluster(), parallelly::makeClusterPSOCK() or mirai::make_cluster()) with at least one node.",
               fixed = TRUE)
})

test_that("the chunks follow the patterns of the rows and their size, and nothing else", {
  N <- 20000
  set.seed(3)
  lower <- matrix(stats::rnorm(2 * N), N)
  upper <- lower
  censored <- stats::runif(N) < 0.3 & seq_len(N) > 5
  upper[censored, 1] <- Inf
  lower[1:5, 2] <- -Inf
  upper[1:5, 2] <- Inf
  chunks <- quadmom:::data_chunks(lower, upper)
  expect_identical(sort(chunks$rows), seq_len(N))
  sizes <- table(chunks$chunk)
  expect_true(all(sizes <= quadmom:::chunk_rows))
  # three patterns: exact, the first censored, the second missing
  kind <- paste(censored, seq_len(N) <= 5)[chunks$rows]
  expect_identical(sum(!duplicated(kind)), 3L)
  expect_true(all(tapply(kind, chunks$chunk, function(k) length(unique(k))) == 1))
  expect_equal(length(sizes), 1 + ceiling(sum(!censored[-(1:5)]) / 8192) +
                 ceiling(sum(censored) / 8192))
  expect_identical(chunks, quadmom:::data_chunks(lower, upper))
  # the costliest first, each to the less loaded worker: none is loaded
  # beyond the even share by more than the costliest chunk
  for (speed in list(c(1, 1), c(1, 3))) {
    owner <- quadmom:::assign_chunks(chunks$cost, speed)
    load <- tapply(chunks$cost, factor(owner, seq_along(speed)), sum) / speed
    expect_lte(max(load), sum(chunks$cost) / sum(speed) + max(chunks$cost))
  }
})
