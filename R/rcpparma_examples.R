#' Example routines on a vector
#'
#' Demonstrations of the R interface: a fixed 3 x 3 matrix, the outer
#' product \eqn{x x^T}, the inner product \eqn{x^T x}, and both in one list.
#' The vector is read in place from R's memory, never copied or modified.
#'
#' @param x A numeric vector (integers are read as doubles).
#' @return `rcpparma_hello_world()`: the 3 x 3 matrix with 7 on the
#'   diagonal. `rcpparma_outerproduct()`: an exactly symmetric `length(x)` x
#'   `length(x)` matrix. `rcpparma_innerproduct()`: a single number.
#'   `rcpparma_bothproducts()`: a list with `outer` and `inner`.
#' @section Errors: an outer product of more than 2^32 - 1 elements
#'   (`length(x)` of 65536 or more) is refused.
#' @name rcpparma_examples
#' @keywords internal
#' @examples
#' rcpparma_hello_world()
#' rcpparma_outerproduct(1:3)
#' rcpparma_innerproduct(1:3)
#' rcpparma_bothproducts(1:3)
NULL

