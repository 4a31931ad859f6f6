# Regenerates the entry points (Rcpp::compileAttributes()) and the help pages
# and NAMESPACE (roxygen2) from the sources. roxygen2 reads the R code
# without compiling the package: sourced into an environment with the
# package's data sets, which its examples' blocks name.
Rcpp::compileAttributes()
load_sources <- function(path) {
  env <- roxygen2::load_source(path)
  for (file in list.files(file.path(path, "data"), full.names = TRUE)) load(file, envir = env)
  env
}
roxygen2::roxygenise(load_code = load_sources)
