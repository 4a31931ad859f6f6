# Work on a cluster of R processes of the parallel package's kind, from
# parallel::makeCluster(), parallelly::makeClusterPSOCK() or
# mirai::make_cluster(). The user starts and stops the cluster. A session
# here checks the nodes before any data go out, sends them calls of this
# package's functions, waits for their answers no longer than a timeout,
# stops their work at an interrupt, waits for it to end after an error
# and leaves nothing on them when it closes.

# What nodes keep between the calls of one session, under the session's key.
node_store <- new.env(parent = emptyenv())

# How long a node may take to answer one call, in seconds, unless the option
# quadmom.cluster_timeout says otherwise.
default_cluster_timeout <- 600

cluster_timeout <- function() {
  timeout <- getOption("quadmom.cluster_timeout", default_cluster_timeout)
  if (!is.numeric(timeout) || length(timeout) != 1 || !isTRUE(timeout > 0)) {
    stop("The option `quadmom.cluster_timeout` must be a positive number of seconds.",
         call. = FALSE)
  }
  timeout
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || length(cluster) == 0) {
    stop("`cluster` must be NULL or a cluster of the parallel package's kind (from parallel::makeCluster(), parallelly::makeClusterPSOCK() or mirai::make_cluster()) with at least one node.",
         call. = FALSE)
  }
}

# `threads` as the nodes take it: NULL, or a whole number that each node
# caps at its own cores.
cluster_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!valid_threads(threads)) {
    stop("`threads` must be a whole number of at least 1.", call. = FALSE)
  }
  as.integer(threads)
}

# A session on `cluster`. The caller closes it with close_session(), also
# when starting it fails.
open_session <- function(cluster) {
  check_cluster(cluster)
  session <- new.env(parent = emptyenv())
  m <- length(cluster)
  session$cluster <- cluster
  session$key <- session_key()
  session$pending <- session$lost <- logical(m)
  session$closed <- session$checked <- session$stopped <- FALSE
  session$nodes <- data.frame(host = rep(NA_character_, m), pid = NA_integer_, local = FALSE)
  session
}

# Describes the nodes of a new session and refuses a node without this
# package, or with another version of it, before any data are sent. The
# speed of each node is its expected number of threads: `threads` (by
# default 2) at most its share of its host's cores.
start_session <- function(session, threads) {
  described <- call_nodes(session, seq_along(session$cluster), node_description,
                          list("quadmom"))
  nodes <- data.frame(host = vapply(described, `[[`, "", "host"),
                      pid = vapply(described, `[[`, 0L, "pid"))
  nodes$local <- nodes$host == Sys.info()[["nodename"]]
  session$nodes <- nodes
  refuse_shared_processes(nodes)
  refuse_other_versions(vapply(described, `[[`, "", "version"), nodes,
                        as.character(utils::packageVersion("quadmom")))
  session$checked <- TRUE
  session$hosts <- c(table(nodes$host))
  shares <- vapply(described, `[[`, 0, "cores") %/% session$hosts[nodes$host]
  session$speed <- pmax(1, pmin(threads %||% 2L, shares))
  invisible(session)
}

# Runs this package's function `name` on nodes `which`, node which[k] with
# the arguments `args[[k]]`, or `args(k)` when `args` is a function (made
# just before they are sent, so that only one node's are held at a time);
# the answers in the same order. A node of a mirai cluster is any of its
# daemons, one each when every node is called at once.
run_on_nodes <- function(session, which, name, args) {
  arguments <- if (is.function(args)) args else function(k) args[[k]]
  call_nodes(session, which, node_call, function(k) list(name, arguments(k)))
}

# Sends `fun` with the arguments `args(k)` (or `args`, the same for every
# node) to node which[k] and waits for every answer.
call_nodes <- function(session, which, fun, args) {
  for (k in seq_along(which)) {
    send_to_node(session, which[k], fun, if (is.function(args)) args(k) else args)
  }
  collect(session, which)
}

send_to_node <- function(session, i, fun, args) {
  tryCatch(parallel_internal("sendCall")(session$cluster[[i]], fun, args),
           error = function(e) {
             node_fault(session, i, sprintf("could not be sent its call (%s): it died or its connection broke",
                                            conditionMessage(e)))
           })
  session$pending[i] <- TRUE
}

# The answers of nodes `which`, waited for no longer than the timeout; an
# interrupt stops the nodes' work.
collect <- function(session, which) {
  answers <- vector("list", length(session$cluster))
  deadline <- elapsed() + cluster_timeout()
  withCallingHandlers(
    while (any(session$pending[which])) {
      waiting <- which[session$pending[which]]
      ready <- waiting[ready_nodes(session$cluster[waiting], 0.2)]
      for (i in ready) answers[i] <- list(receive(session, i))
      if (length(ready) == 0) check_waiting(session, waiting, deadline)
    },
    interrupt = function(condition) stop_work(session))
  answers[which]
}

# The answer of node i; an error on the node is raised here with its
# message.
receive <- function(session, i) {
  answer <- tryCatch(parallel_internal("recvResult")(session$cluster[[i]]),
                     error = function(e) lost_node(session, i, conditionMessage(e)))
  session$pending[i] <- FALSE
  if (inherits(answer, "miraiInterrupt")) node_fault(session, i, "was interrupted")
  if (inherits(answer, "miraiError")) stop(attr(answer, "message"), call. = FALSE)
  if (inherits(answer, "errorValue")) {
    lost_node(session, i, sprintf("mirai error value %d", as.integer(answer)))
  }
  if (inherits(answer, "try-error")) stop(as.character(answer), call. = FALSE)
  answer
}

# The error of a node whose connection broke: the node of this host found
# dead, when there is one (a daemon of a mirai cluster may have worked for
# any node), else node i.
lost_node <- function(session, i, detail) {
  nodes <- session$nodes
  for (k in which(nodes$local & !session$lost)) {
    if (!process_alive(nodes$pid[k])) node_fault(session, k, sprintf("died (%s)", detail))
  }
  node_fault(session, i, sprintf("lost its connection (%s): it died or its connection broke",
                                 detail))
}

# An error when a node of this host is found dead (the daemons of a mirai
# cluster are all needed), or when the time is up.
check_waiting <- function(session, waiting, deadline) {
  nodes <- session$nodes
  for (i in which(nodes$local & !session$lost)) {
    if (!process_alive(nodes$pid[i])) node_fault(session, i, "died")
  }
  if (elapsed() > deadline) {
    node_fault(session, waiting[1],
               sprintf("did not answer within %s s (the option `quadmom.cluster_timeout`); it may still be busy: restart the cluster",
                       format(cluster_timeout())))
  }
}

# Which of `nodes` have an answer waiting, after at most `wait` seconds.
ready_nodes <- function(nodes, wait) {
  sockets <- lapply(nodes, node_socket)
  if (all(!vapply(sockets, is.null, logical(1)))) {
    return(socketSelect(sockets, FALSE, wait))
  }
  ready <- vapply(nodes, node_ready, logical(1))
  if (!any(ready)) Sys.sleep(min(wait, 0.01))
  ready
}

node_socket <- function(node) {
  if (is.list(node) && inherits(node$con, "sockconn")) node$con
}

# Whether a node that is not a socket has its answer: a mirai node once its
# mirai is resolved; any other kind is waited for without a timeout.
node_ready <- function(node) {
  if (inherits(node, "miraiNode")) return(!mirai::unresolved(node[["mirai"]]))
  TRUE
}

# Stops the work of the nodes that owe an answer by an interrupt, which
# their R ends without ending the node: all of them on this host (a daemon
# of a mirai cluster may work for any of its nodes); a node on another host
# finishes its call.
stop_work <- function(session) {
  if (!any(session$pending) || session$stopped) return(invisible())
  session$stopped <- TRUE
  for (i in which(session$nodes$local & !session$lost)) {
    tools::pskill(session$nodes$pid[i], tools::SIGINT)
  }
}

# Closes a session: the nodes that still owe an answer are brought back in
# step, and what the session left on the nodes is removed (a last call to
# each also replaces the arguments that a mirai daemon keeps of the call
# before). A node that fails here is only warned of, so that an error being
# raised is not masked. Only an interrupt stops the nodes' work: after an
# error elsewhere they finish their call, as an interrupt that reaches a
# node while it reads or writes a message would break its stream.
close_session <- function(session) {
  if (session$closed) return(invisible())
  session$closed <- TRUE
  tryCatch({
    resynchronise(session)
    everyone <- which(!session$lost)
    if (session$checked && length(everyone) > 0) {
      run_on_nodes(session, everyone, "node_forget", rep(list(list(session$key)),
                                                          length(everyone)))
    }
  }, error = function(e) {
    warning(sprintf("Could not clean up the nodes of `cluster`: %s", conditionMessage(e)),
            call. = FALSE)
  })
  invisible()
}

# Reads and drops the answers that nodes still owe. A socket node answers in
# the order of its calls, so it is sent a marker to answer as well and read
# up to that; a mirai node's answer is its own.
resynchronise <- function(session) {
  marker <- paste(session$key, "in step")
  owing <- which(session$pending & !session$lost)
  # the interrupted nodes handle their interrupt before the marker comes
  if (session$stopped && length(owing) > 0) Sys.sleep(0.2)
  for (i in owing) {
    if (!is.null(node_socket(session$cluster[[i]]))) {
      send_to_node(session, i, node_call, list("node_echo", list(marker)))
    }
  }
  deadline <- elapsed() + cluster_timeout()
  while (length(owing) > 0) {
    ready <- owing[ready_nodes(session$cluster[owing], 0.2)]
    for (i in ready) {
      answer <- tryCatch(parallel_internal("recvResult")(session$cluster[[i]]),
                         error = function(e) {
                           session$lost[i] <- TRUE
                           marker
                         })
      if (is.null(node_socket(session$cluster[[i]])) || identical(answer, marker)) {
        session$pending[i] <- FALSE
      }
    }
    owing <- which(session$pending & !session$lost)
    if (length(ready) == 0 && length(owing) > 0) {
      tryCatch(check_waiting(session, owing, deadline), quadmom_node_error = function(e) NULL)
    }
  }
}

# Raises the error of a node at fault, naming it; the node is not spoken to
# again in this session.
node_fault <- function(session, i, what) {
  session$lost[i] <- TRUE
  session$pending[i] <- FALSE
  nodes <- session$nodes
  where <- if (is.na(nodes$pid[i])) "" else
    sprintf(" (process %d on %s)", nodes$pid[i], nodes$host[i])
  stop(structure(
    class = c("quadmom_node_error", "error", "condition"),
    list(message = sprintf("Node %d of `cluster`%s %s.", i, where, what), call = NULL,
         node = i, host = nodes$host[i], pid = nodes$pid[i])))
}

# Refuses nodes whose version of this package is not `version` (NA for a
# node without it), naming the first.
refuse_other_versions <- function(versions, nodes, version) {
  other <- which(is.na(versions) | versions != version)
  if (length(other) == 0) return(invisible())
  i <- other[1]
  has <- if (is.na(versions[i])) "does not have quadmom installed" else
    sprintf("has quadmom %s, not %s as here", versions[i], version)
  stop(sprintf("Node %d of `cluster` (process %d on %s) %s%s: install quadmom %s on every node.",
               i, nodes$pid[i], nodes$host[i], has,
               if (length(other) > 1) sprintf(", and so do %d other nodes", length(other) - 1) else "",
               version), call. = FALSE)
}

# Refuses nodes that answered from the same process: each node keeps its
# own part of the data. A mirai cluster whose daemon has died sends every
# call to the others.
refuse_shared_processes <- function(nodes) {
  same <- which(duplicated(nodes[c("host", "pid")]))
  if (length(same) == 0) return(invisible())
  i <- same[1]
  first <- which(nodes$host == nodes$host[i] & nodes$pid == nodes$pid[i])[1]
  stop(sprintf("Nodes %d and %d of `cluster` answered from the same process (%d on %s): a daemon of a mirai cluster may have died; restart the cluster.",
               first, i, nodes$pid[i], nodes$host[i]), call. = FALSE)
}

# A key for what a session keeps on the nodes, unique to this process and
# session, made without drawing random numbers.
session_key <- function() {
  session_count$n <- session_count$n + 1L
  sprintf("%s-%d-%d", Sys.info()[["nodename"]], Sys.getpid(), session_count$n)
}
session_count <- new.env(parent = emptyenv())
session_count$n <- 0L

elapsed <- function() proc.time()[["elapsed"]]

# Whether the process `pid` of this host is alive.
process_alive <- function(pid) isTRUE(tools::pskill(pid, 0L))

# The parallel package's own functions to send a call to one node and to
# read its answer: the public ones wait for all nodes with no timeout.
parallel_internal <- function(name) utils::getFromNamespace(name, "parallel")

# ---- run on the nodes -------------------------------------------------------
# The functions sent to the nodes live in the base environment, so that a
# node unpacks them without this package, and call it by name.

node_description <- function(package) {
  version <- if (isNamespaceLoaded(package)) {
    as.character(getNamespaceVersion(package))
  } else {
    tryCatch(as.character(utils::packageVersion(package)), error = function(e) NA_character_)
  }
  cores <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()
  } else {
    parallel::detectCores()
  }
  list(version = version, host = Sys.info()[["nodename"]], pid = Sys.getpid(),
       cores = as.numeric(cores))
}
environment(node_description) <- baseenv()

node_call <- function(name, args) {
  do.call(get(name, envir = asNamespace("quadmom"), inherits = FALSE), args, quote = TRUE)
}
environment(node_call) <- baseenv()

# The threads of a node: `threads` capped as everywhere (by default the
# option quadmom.threads, at most the cores available to the node), and at
# its share of the cores of its host, which runs hosts[[its name]] nodes.
node_threads <- function(threads, hosts) {
  capped <- suppressMessages(check_threads(threads))
  sharing <- hosts[Sys.info()[["nodename"]]]
  if (is.na(sharing)) sharing <- 1L
  as.integer(max(1L, min(capped, available_cores() %/% sharing)))
}

# Keeps `value` under `key`, refusing a second value under the same key: a
# node keeps one part of the data of a session.
node_keep <- function(key, value) {
  if (exists(key, envir = node_store, inherits = FALSE)) {
    stop("A node of `cluster` was given two parts of the data: its nodes must be distinct processes.",
         call. = FALSE)
  }
  assign(key, value, envir = node_store)
  invisible(NULL)
}

node_forget <- function(key) {
  if (exists(key, envir = node_store, inherits = FALSE)) rm(list = key, envir = node_store)
  invisible(NULL)
}

node_echo <- function(x) x
