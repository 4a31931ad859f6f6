#' @keywords internal
"_PACKAGE"

## usethis namespace: start
#' @useDynLib quadmom, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom fastGHQuad gaussHermiteData
#' @importFrom stats pnorm
## usethis namespace: end
NULL
