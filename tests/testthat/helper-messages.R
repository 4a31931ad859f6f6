# The exact texts of the error messages that the routines' contract promises
# and that tests compare with: the routines' own messages, the size checks of
# Armadillo that the routines keep as theirs, and Rcpp's conversion errors.
messages <- list(
  order = "The order `n` must be a whole number of at least 1.",
  sigma_not_square = "Sigma is not a square matrix.",
  mu_sigma_dimensions = "mu and Sigma have nonconformable dimensions",
  # base::eigen's, on a Sigma with an infinite or missing value
  sigma_not_finite = "infinite or missing values in 'x'",
  zero_probability = "The interval has zero probabiliaty",
  powers = "`powers` must hold whole numbers from 0 to 4294967295.",
  row_out_of_bounds = "Mat::row(): index out of bounds",
  col_out_of_bounds = "Mat::col(): index out of bounds",
  element_out_of_bounds = "Mat::operator(): index out of bounds",
  not_a_matrix = "Not a matrix.",
  size_too_large = "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
  without_names = "Object was created without names."
)

# Rcpp's message for a value of R type `type` where a `target` is wanted.
not_compatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}

# Rcpp's message for a vector of length `extent` where a scalar is wanted.
not_single_value <- function(extent) sprintf("Expecting a single value: [extent=%d].", extent)

# Rcpp's message for a list without the element `name`.
missing_element <- function(name) sprintf("Index out of bounds: [index='%s'].", name)

# Armadillo's message for the product of matrices of sizes `left` and `right`
# ("rows x columns").
incompatible_product <- function(left, right) {
  sprintf("matrix multiplication: incompatible matrix dimensions: %s and %s", left, right)
}
