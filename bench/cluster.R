# factor_fit() on a cluster of two local nodes against one process with one
# thread: N rows (QUADMOM_BENCH_CLUSTER_N, default 1e6), n = 10, one
# factor, 30% of the values censored below a detection limit. A full fit at
# N = 1e6 takes hours on one core, so each side runs a fit of a fixed number
# of iterations (QUADMOM_BENCH_CLUSTER_ITERATIONS, default 2) from the same
# start; the cluster's fit is checked identical to the one process's. The
# time per evaluation is split into the nodes' compute and the rest
# (communication and the master's share), the bytes that cross the sockets
# per evaluation are those of the messages of the parallel package's socket
# protocol (serialized as the nodes send them), and from these a
# projection of 1e8 rows on 64 nodes is written with its assumptions.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
say("cluster")

N <- as.numeric(Sys.getenv("QUADMOM_BENCH_CLUSTER_N", "1e6"))
iterations <- as.integer(Sys.getenv("QUADMOM_BENCH_CLUSTER_ITERATIONS", "2"))
evaluations <- 3L
n <- 10

# ---- data -------------------------------------------------------------------------

set.seed(30)
truth <- list(mu = stats::runif(n, -0.5, 0.5), loadings = stats::runif(n, 0.5, 1.2),
              sd = stats::runif(n, 0.4, 0.9))
y <- outer(rep(1, N), truth$mu) + outer(stats::rnorm(N), truth$loadings) +
  sweep(matrix(stats::rnorm(N * n), N), 2, truth$sd, `*`)
limit <- unname(stats::quantile(y[seq_len(min(N * n, 1e6))], 0.3))
lower <- ifelse(y < limit, -Inf, y)
upper <- pmax(y, limit)
rm(y)
start <- c(colMeans(upper), rep(0.5, n), rep(0.5, n))
data_bytes <- as.numeric(utils::object.size(lower) + utils::object.size(upper))

# ---- the cluster ----------------------------------------------------------------

cl <- parallel::makeCluster(2)
invisible(parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths()))

# The bytes of a message of the parallel package's socket protocol: a call
# to a node, or a node's answer, serialized as its nodes send them.
call_bytes <- function(fun, args) {
  length(serialize(list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE,
                                                   tag = NULL)), NULL, xdr = FALSE))
}
answer_bytes_of <- function(value) {
  length(serialize(list(type = "VALUE", value = value, success = TRUE,
                        time = proc.time() - proc.time(), tag = NULL), NULL, xdr = FALSE))
}

# ---- fits of a fixed number of iterations -----------------------------------------

# CPU seconds of each node so far.
nodes_cpu <- function() {
  unlist(parallel::clusterCall(cl, function() sum(proc.time()[c("user.self", "sys.self")])))
}
cpu_of <- function(times) times[["user.self"]] + times[["sys.self"]]

# The fit's wall time, and the CPU time of its critical path: this
# process's, and on a cluster that of its busier node as well.
fit_of <- function(cluster) {
  before <- nodes_cpu()
  times <- system.time(fit <- suppressWarnings(
    factor_fit(lower, upper, start = start, se = "opg", threads = 1, cluster = cluster,
               control = list(maxit = iterations))))
  nodes <- if (is.null(cluster)) 0 else max(nodes_cpu() - before)
  list(seconds = times[["elapsed"]], cpu = cpu_of(times) + nodes, fit = fit)
}
say("fit in one process, ", iterations, " iterations")
one <- fit_of(NULL)
say("fit on two nodes")
two <- fit_of(cl)
strip <- function(fit) fit[setdiff(names(fit), c("call", "threads"))]
identical_fits <- identical(strip(one$fit), strip(two$fit))

# ---- one evaluation, split ---------------------------------------------------------

bounds <- quadmom:::check_bounds(lower, upper)
X <- quadmom:::mean_design(NULL, NULL, N)
layout <- quadmom:::fit_layout(X, quadmom:::fit_coordinates(bounds), 1L, FALSE)
theta <- quadmom:::working_start(start, layout)
timed <- function(f) system.time(f())[["elapsed"]]

say("evaluations in one process")
local <- quadmom:::fit_evaluator(bounds, X, layout, 1e-8, NULL, 1L, NULL)
local_times <- lapply(seq_len(evaluations), function(r) system.time(local$evaluate(theta)))
t_local <- stats::median(vapply(local_times, `[[`, 0, "elapsed"))
cpu_local <- stats::median(vapply(local_times, cpu_of, 0))

say("evaluations on two nodes")
t_setup <- timed(function() remote <<- quadmom:::fit_evaluator(bounds, X, layout, 1e-8, NULL, NULL, cl))
key <- parallel::clusterCall(cl, function() ls(asNamespace("quadmom")$node_store))[[1]]
per_evaluation <- as.data.frame(do.call(rbind, lapply(seq_len(evaluations), function(r) {
  wall <- timed(function() remote$evaluate(theta))
  # the nodes' compute alone: the same call made on each node, timed there
  compute <- parallel::clusterCall(cl, function(key, theta) {
    system.time(asNamespace("quadmom")$node_chunk_sums(key, theta, FALSE))
  }, key, theta)
  c(wall = wall, compute = max(vapply(compute, `[[`, 0, "elapsed")),
    cpu = max(vapply(compute, cpu_of, 0)))
})))
# the messages of one evaluation: a call to each node and each node's answer
answers <- parallel::clusterCall(cl, function(key, theta) {
  asNamespace("quadmom")$node_chunk_sums(key, theta, FALSE)
}, key, theta)
bytes_to <- length(cl) * call_bytes(quadmom:::node_call,
                                    list("node_chunk_sums", list(key, theta, FALSE)))
bytes_from <- sum(vapply(answers, answer_bytes_of, 0))
parts <- parallel::clusterCall(cl, function(key) get(key, asNamespace("quadmom")$node_store), key)
shipped <- sum(vapply(parts, function(part) {
  call_bytes(quadmom:::node_call, list("node_keep_part", list(key, part, NULL, c(vm = 2L))))
}, 0))
rm(parts, answers)
remote$close()
left <- unlist(parallel::clusterCall(cl, function() ls(asNamespace("quadmom")$node_store)))
parallel::stopCluster(cl)

chunks <- quadmom:::data_chunks(bounds$lower, bounds$upper)
p <- length(theta)
t_wall <- stats::median(per_evaluation$wall)
t_compute <- stats::median(per_evaluation$compute)
cpu_compute <- stats::median(per_evaluation$cpu)
load <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3]

# ---- projection: 1e8 rows on 64 nodes ---------------------------------------------

big_N <- 1e8
nodes <- 64
cores <- 16                       # threads per node, assumed
bandwidth <- 1e9 / 8              # bytes per second, 1 Gbit/s, assumed
latency <- 1e-3                   # seconds of round trip per node, assumed
row_seconds <- cpu_local / N      # CPU time of one row on one thread, measured here
# at 1e8 rows every pattern of censored and exact coordinates occurs
big_chunks <- 2^n + big_N / quadmom:::chunk_rows
answer_bytes <- big_chunks * (p + 2) * 8
project_compute <- big_N / nodes * row_seconds / cores
project_comm <- nodes * latency + (answer_bytes + nodes * bytes_to / 2) / bandwidth
project_ship <- big_N * (2 * n + 1) * 8 / bandwidth

results <- list(N = N, iterations = iterations, one = one$seconds, two = two$seconds,
                one_cpu = one$cpu, two_cpu = two$cpu, load = load,
                identical = identical_fits, t_local = t_local, cpu_local = cpu_local,
                t_setup = t_setup,
                per_evaluation = per_evaluation, shipped = shipped, data_bytes = data_bytes,
                chunks = length(chunks$cost), left = left,
                projection = c(compute = project_compute, communication = project_comm,
                               ship = project_ship, answer_bytes = answer_bytes))

section <- c(
  "## K. Clusters", "",
  sprintf(paste("`factor_fit()` on N = %s rows, n = 10, one factor, 30%% censored below a",
                "detection limit (%d fixed chunks), `se = \"opg\"`, from the same start, stopped",
                "after %d iterations (`control = list(maxit = %d)`: a full fit at N = 1e6 takes",
                "an hour or more on one core of this shared machine). One process with one thread against",
                "a PSOCK cluster of two local nodes (`parallel::makeCluster(2)`; each node one",
                "thread, its share of the 2 cores)."),
          format(N, big.mark = ",", scientific = FALSE), length(chunks$cost), iterations,
          iterations), "",
  md_table(data.frame(
    run = c("one process, one thread", "two nodes"),
    `fit of the fixed iterations` = fmt_time(c(one$seconds, two$seconds)),
    `speed-up` = c("1.00x", sprintf("%.2fx", one$seconds / two$seconds)),
    `CPU time of the critical path` = fmt_time(c(one$cpu, two$cpu)),
    `speed-up in CPU time` = c("1.00x", sprintf("%.2fx", one$cpu / two$cpu)),
    check.names = FALSE)),
  sprintf(paste("The machine is shared: its load average was %s (1, 5, 15 min) at the end,",
                "on 2 cores, so that each process got only a part of a core and wall times",
                "are noisy. The CPU time of the critical path (this process's, plus on the",
                "cluster its busier node's) is what two idle cores would give."),
          paste(load, collapse = ", ")), "",
  sprintf("The two fits are identical(): %s. Nothing was left on the nodes: %s.",
          identical_fits, length(left) == 0), "",
  sprintf(paste("One evaluation of the log-likelihood and its gradient (median of %d): %s in",
                "one process (%s of CPU); on the two nodes %s, of which the nodes' compute",
                "(the slower node's own time for its chunks) %s (%s of CPU) and the rest,",
                "communication and the master's adding of the chunk sums, %s. Bytes per",
                "evaluation across the sockets: %s to the nodes (the parameters and the call) and %s back (one sum",
                "of the log-likelihood, its error and %d derivatives per chunk). Sending the",
                "data once took %s (%s to the nodes, the data being %s)."),
          evaluations, fmt_time(t_local), fmt_time(cpu_local), fmt_time(t_wall),
          fmt_time(t_compute), fmt_time(cpu_compute), fmt_time(max(0, t_wall - t_compute)), fmt_bytes(bytes_to), fmt_bytes(bytes_from), p,
          fmt_time(t_setup), fmt_bytes(shipped), fmt_bytes(data_bytes)), "",
  "### K.1 Projection: 1e8 rows on 64 nodes", "",
  paste("On paper, from the measurements above, with these assumptions: 64 nodes of 16",
        "cores each, one node per host, the same per-row cost as here (censoring 30%, n = 10,",
        "one factor, scaling linearly with threads as the rows are independent), a 1 Gbit/s",
        "network with 1 ms round trips, answers read one node after another, and a master",
        "with memory for the data (about 17 GB of bounds) and one node's part at a time."),
  "",
  md_table(data.frame(
    quantity = c("rows per node", "compute per evaluation (per node)",
                 "answers per evaluation", "communication per evaluation",
                 "sending the data once", "evaluation, total"),
    value = c(format(big_N / nodes, big.mark = ","), fmt_time(project_compute),
              fmt_bytes(answer_bytes), fmt_time(project_comm), fmt_time(project_ship),
              fmt_time(project_compute + project_comm)),
    basis = c("1e8 / 64",
              sprintf("%s of CPU per row and thread measured here, / 16 threads", fmt_time(row_seconds)),
              sprintf("~%s chunks (2^10 patterns + 1e8 / %d rows) x %d sums x 8 bytes",
                      format(round(big_chunks), big.mark = ","), quadmom:::chunk_rows, p + 2),
              sprintf("64 x 1 ms + answers and 64 x %s of calls at 1 Gbit/s", fmt_bytes(bytes_to / 2)),
              "1e8 x 21 doubles at 1 Gbit/s, once per fit",
              "compute + communication"),
    check.names = FALSE)),
  sprintf(paste("So an evaluation of 1e8 rows would take about %s, of which communication",
                "%.1f%%; a fit of 50 to 100 iterations %s to %s after %s of sending the data.",
                "The master's own work per evaluation (adding ~%s chunk sums in order) is",
                "negligible; its memory and the one-time send are the limits, not the",
                "iterations."),
          fmt_time(project_compute + project_comm),
          100 * project_comm / (project_compute + project_comm),
          fmt_time(50 * (project_compute + project_comm)),
          fmt_time(100 * (project_compute + project_comm)), fmt_time(project_ship),
          format(round(big_chunks), big.mark = ",")), "")
save_case("cluster", results, section)
