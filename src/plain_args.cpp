// The quick test of truncated_moments()'s arguments: TRUE for arguments
// that need no conversion and pass every check of check_moment_args(), in
// one pass over them without an R allocation. A small call spends more in
// R-level checks than in its integral; anything this test does not know to
// be plain goes through the checks one by one, which say what is wrong.
#include <Rcpp.h>

#include <cmath>

#include <quadmom/limits.h>

namespace {

// A double vector without dim, of length 1 or n (is.double() and
// is.null(dim()), whatever other attributes it has).
bool plain_vector(SEXP x, R_xlen_t n) {
  if (TYPEOF(x) != REALSXP || Rf_getAttrib(x, R_DimSymbol) != R_NilValue) return false;
  return XLENGTH(x) == n || XLENGTH(x) == 1;
}

// A double matrix of `rows` rows; its columns in `cols`.
bool plain_matrix(SEXP x, R_xlen_t rows, R_xlen_t& cols) {
  if (TYPEOF(x) != REALSXP) return false;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] != rows) return false;
  cols = INTEGER(dim)[1];
  return true;
}

bool all_finite(SEXP x) {
  const double* v = REAL(x);
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// lower < upper in every coordinate, the shorter recycled; false at NA.
bool ordered_bounds(SEXP lower, SEXP upper, R_xlen_t n) {
  const double *a = REAL(lower), *b = REAL(upper);
  const bool a_one = XLENGTH(lower) == 1, b_one = XLENGTH(upper) == 1;
  for (R_xlen_t i = 0; i < n; ++i)
    if (!(a[a_one ? 0 : i] < b[b_one ? 0 : i])) return false;
  return true;
}

// A single number without attributes, as a double; false otherwise.
bool plain_number(SEXP x, double& value) {
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || ATTRIB(x) != R_NilValue ||
      XLENGTH(x) != 1)
    return false;
  if (TYPEOF(x) == REALSXP) {
    value = REAL(x)[0];
  } else if (INTEGER(x)[0] != NA_INTEGER) {
    value = INTEGER(x)[0];
  } else {
    return false;
  }
  return std::isfinite(value);
}

// NULL with at most max_factors factors, or a whole number whose tensor grid
// fits (the limits of check_order()).
bool plain_order(SEXP order, R_xlen_t q) {
  namespace limits = quadmom::limits;
  if (Rf_isNull(order)) return q <= limits::max_factors;
  double value;
  if (!plain_number(order, value)) return false;
  return value == std::round(value) && value >= 1 && value <= limits::max_order &&
         std::pow(value, static_cast<double>(q)) * q <= limits::max_elements;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
bool plain_moment_args(SEXP lower, SEXP upper, SEXP mu, SEXP sd, SEXP loadings,
                       SEXP latent_mean, SEXP latent_cov, SEXP order, SEXP prune) {
  const R_xlen_t n = Rf_xlength(mu);
  R_xlen_t q = 0, cov_cols = 0;
  if (n == 0 || !plain_vector(mu, n) || !plain_vector(lower, n) ||
      !plain_vector(upper, n) || !plain_vector(sd, n) || !plain_matrix(loadings, n, q) ||
      q == 0)
    return false;
  if (!all_finite(mu) || !all_finite(sd) || !all_finite(loadings)) return false;
  for (R_xlen_t i = 0; i < XLENGTH(sd); ++i)
    if (!(REAL(sd)[i] > 0)) return false;
  if (!ordered_bounds(lower, upper, n)) return false;
  if (!plain_vector(latent_mean, q) || XLENGTH(latent_mean) != q || !all_finite(latent_mean))
    return false;
  if (!plain_matrix(latent_cov, q, cov_cols) || cov_cols != q || !all_finite(latent_cov))
    return false;
  if (!plain_order(order, q)) return false;
  double p;
  return TYPEOF(prune) == REALSXP && plain_number(prune, p) && p >= 0 && p < 1;
}
