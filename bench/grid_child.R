# Builds one grid, once, in a fresh process: its wall-clock time, its R
# allocations (bench::bench_memory, which profiles that same evaluation) and the process's peak resident memory (VmHWM)
# before and after. Run by grid.R as  Rscript grid_child.R <d> <n>
args <- as.integer(commandArgs(trailingOnly = TRUE))
d <- args[1]; n <- args[2]
suppressPackageStartupMessages(library(quadmom))
hwm <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
# Load everything the call touches (fastGHQuad, bench, the rule code) with a
# tiny grid first, so that the difference measures the grid itself.
invisible(bench::bench_memory(mgauss_hermite(2, rep(0, d), diag(d), 0)))
invisible(gc())
before <- hwm()
secs <- system.time(
  mem <- bench::bench_memory(g <- mgauss_hermite(n, rep(0, d), diag(d), 0)),
  gcFirst = FALSE)[["elapsed"]]
after <- hwm()
result <- as.numeric(object.size(g$nodes)) + as.numeric(object.size(g$weights))
cat(sprintf("%d %d %d %.0f %.0f %.0f %.6f %.0f\n", d, n, nrow(g$nodes), before, after,
            result, secs, as.numeric(mem$mem_alloc[[1]])))
