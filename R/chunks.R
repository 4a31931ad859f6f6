# The rows of the data in fixed chunks, and the chunks spread over workers.
# The chunks depend on the data alone, never on the cluster or the threads:
# each chunk is summed on its own and the sums are added in chunk order, so
# a total is the same, bit for bit, however the chunks are spread.

# The largest chunk, in rows, and the most rows that one compiled call takes
# (whole chunks, so that its memory stays bounded).
chunk_rows <- 8192L
batch_rows <- 65536L

# The chunks of N x n bounds (missing coordinates unbounded): the rows
# grouped by their pattern of exact, censored and missing coordinates (in
# the order of the patterns, each group in the order of its rows), each
# group cut into pieces of at most `chunk_rows` rows. A list with `rows`,
# the rows in chunk order; `chunk`, the chunk of each of those rows; and
# `cost`, the estimated cost of each chunk.
data_chunks <- function(lower, upper) {
  N <- nrow(lower)
  kind <- coordinate_kinds(lower, upper)
  rows <- do.call(order, c(unname(as.data.frame(kind)), list(method = "radix")))
  sorted <- kind[rows, , drop = FALSE]
  new_pattern <- c(TRUE, rowSums(sorted[-1, , drop = FALSE] != sorted[-N, , drop = FALSE]) > 0)
  pattern <- cumsum(new_pattern)
  position <- seq_len(N) - match(pattern, pattern)
  chunk <- cumsum(new_pattern | position %% chunk_rows == 0)
  # a row costs about its observed coordinates, up to four times more as
  # more of them are censored (the factor is then less well known and its
  # grid wider), as measured with one factor and ten coordinates
  observed <- rowSums(sorted != 0L)
  censored_share <- rowSums(sorted == 2L) / pmax(observed, 1)
  row_cost <- observed * (1 + 3 * censored_share^3)
  list(rows = rows, chunk = chunk, cost = as.vector(rowsum(row_cost, chunk, reorder = FALSE)))
}

# 0 for a missing coordinate, 1 for an exact one, 2 for a censored one.
coordinate_kinds <- function(lower, upper) {
  kind <- matrix(2L, nrow(lower), ncol(lower))
  kind[lower == upper] <- 1L
  kind[lower == -Inf & upper == Inf] <- 0L
  kind
}

# The worker of each chunk: the costliest chunk first, each to the worker
# that would finish it first at its speed (`speed`, one per worker).
assign_chunks <- function(cost, speed) {
  load <- numeric(length(speed))
  owner <- integer(length(cost))
  for (k in order(-cost)) {
    worker <- which.min((load + cost[k]) / speed)
    owner[k] <- worker
    load[worker] <- load[worker] + cost[k]
  }
  owner
}

# Consecutive runs of whole chunks of at most `batch_rows` rows (a larger
# chunk alone): a list of positions in `chunk`, which is sorted.
chunk_batches <- function(chunk) {
  ends <- cumsum(rle(chunk)$lengths)
  batch <- integer(length(ends))
  start <- 0L
  current <- 1L
  for (k in seq_along(ends)) {
    if (k > 1 && ends[k] - start > batch_rows) {
      start <- ends[k - 1]
      current <- current + 1L
    }
    batch[k] <- current
  }
  split(seq_along(chunk), rep(batch, diff(c(0L, ends))))
}
