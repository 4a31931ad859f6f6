# Builds one grid in a fresh process: its time and R allocations by
# bench::mark (one run), and the process's peak resident memory (VmHWM)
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
invisible(bench::mark(mgauss_hermite(2, rep(0, d), diag(d), 0), iterations = 1,
                      check = FALSE))
invisible(gc())
before <- hwm()
b <- bench::mark({g <- mgauss_hermite(n, rep(0, d), diag(d), 0); NULL},
                 iterations = 1, check = FALSE, filter_gc = FALSE)
after <- hwm()
result <- as.numeric(object.size(g$nodes)) + as.numeric(object.size(g$weights))
cat(sprintf("%d %d %d %.0f %.0f %.0f %.6f %.0f\n", d, n, nrow(g$nodes), before, after,
            result, as.numeric(b$median[[1]]), as.numeric(b$mem_alloc[[1]])))
