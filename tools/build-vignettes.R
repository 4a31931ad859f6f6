# Builds the vignettes of the package source in the directory given (a copy of
# the tree, never the tree itself) the way `R CMD build` does, but against
# the quadmom that R finds first on the library path instead of a fresh
# installation: the outputs, the tangled R code and the sources go to
# inst/doc/, the vignette index to build/vignette.rds. `R CMD build
# --no-build-vignettes` of that directory then gives the tarball that `R CMD
# build` would, without compiling the package.
# Run with `Rscript --vanilla --default-packages=`, as R CMD build runs
# tools::buildVignettes(), after putting the library to use first in R_LIBS.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: build-vignettes.R DIR")
setwd(args[[1]])

found <- find.package("quadmom", quiet = TRUE)
if (!length(found)) stop("quadmom is not installed in any library on the path")
message("build-vignettes: quadmom from ", dirname(found))

doc_dir <- file.path("inst", "doc")
index_path <- file.path("build", "vignette.rds")
unlink(index_path)

tools::buildVignettes(dir = ".", tangle = TRUE)
vigns <- tools::pkgVignettes(dir = ".", output = TRUE, source = TRUE)
if (is.null(vigns) || !length(vigns$docs)) stop("no vignette in ", args[[1]], "/vignettes")

# The outputs, the tangled code and the sources move to inst/doc with their
# times, so that the check finds inst/doc no older than vignettes/.
dir.create(doc_dir, recursive = TRUE, showWarnings = FALSE)
built <- c(vigns$outputs, unlist(vigns$sources))
copied <- file.copy(unique(c(vigns$docs, built)), doc_dir,
                    overwrite = TRUE, copy.date = TRUE)
if (!all(copied)) stop("could not copy the vignettes to ", doc_dir)
unlink(built)
extras_file <- file.path("vignettes", ".install_extras")
if (file.exists(extras_file)) {
  extras <- readLines(extras_file, warn = FALSE)
  files <- dir("vignettes", all.files = TRUE, full.names = TRUE,
               recursive = TRUE, include.dirs = TRUE)
  keep <- Reduce(`|`, lapply(extras, grepl, x = files, perl = TRUE, ignore.case = TRUE),
                 logical(length(files)))
  file.copy(files[keep], doc_dir, recursive = TRUE, copy.date = TRUE)
}

# The index that R CMD build writes; like it, it drops tangled code that is
# only comments and blank lines.
index <- tools:::.build_vignette_index(vigns)
for (i in seq_len(NROW(index))) {
  file <- file.path(doc_dir, index$R[i])
  if (!nzchar(index$R[i]) || !file.exists(file)) next
  if (all(grepl("(^###|^[[:space:]]*$)", readLines(file, warn = FALSE), useBytes = TRUE))) {
    unlink(file)
    index$R[i] <- ""
  }
}
dir.create("build", showWarnings = FALSE)
saveRDS(index, file = index_path, version = 2L)
message("build-vignettes: ", paste(file.path(doc_dir, dir(doc_dir)), collapse = ", "),
        ", ", index_path)
