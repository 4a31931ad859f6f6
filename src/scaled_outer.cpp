// The errors of a covariance as R sees them: the n x n matrix
// bound scale_i scale_j, kept as its n scales until R asks for its memory.
// With thousands of coordinates the matrix is as large as the covariance;
// reading its elements, max() and indexing need no memory of it, and what
// asks for a pointer to it (arithmetic, printing, saving) forms it once.
#define R_NO_REMAP
#include <algorithm>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Altrep.h>

#include "scaled_outer.h"

namespace {

R_altrep_class_t scaled_outer_class;

// data1: c(bound, scale); data2: the matrix once formed, else NULL.
R_xlen_t scales(SEXP x) { return XLENGTH(R_altrep_data1(x)) - 1; }

double element(SEXP x, R_xlen_t at) {
  const double* v = REAL(R_altrep_data1(x));
  const R_xlen_t n = scales(x);
  return v[0] * v[1 + at % n] * v[1 + at / n];
}

R_xlen_t elements(SEXP x) { return scales(x) * scales(x); }

void* formed(SEXP x, Rboolean) {
  SEXP out = R_altrep_data2(x);
  if (out == R_NilValue) {
    const R_xlen_t size = elements(x);
    out = PROTECT(Rf_allocVector(REALSXP, size));
    double* to = REAL(out);
    for (R_xlen_t at = 0; at < size; ++at) to[at] = element(x, at);
    R_set_altrep_data2(x, out);
    UNPROTECT(1);
  }
  return REAL(out);
}

const void* formed_or_null(SEXP x) {
  SEXP out = R_altrep_data2(x);
  return out == R_NilValue ? nullptr : REAL(out);
}

double element_of(SEXP x, R_xlen_t at) {
  SEXP out = R_altrep_data2(x);
  return out == R_NilValue ? element(x, at) : REAL(out)[at];
}

R_xlen_t region(SEXP x, R_xlen_t from, R_xlen_t size, double* buffer) {
  const R_xlen_t take = std::min(size, elements(x) - from);
  for (R_xlen_t k = 0; k < take; ++k) buffer[k] = element_of(x, from + k);
  return take;
}

// A copy that is still compact, unless this one has been formed (and
// perhaps written to).
SEXP duplicate(SEXP x, Rboolean) {
  if (R_altrep_data2(x) != R_NilValue) return nullptr;
  return R_new_altrep(scaled_outer_class, R_altrep_data1(x), R_NilValue);
}

Rboolean inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" quadmom scaled outer product of %lld scales%s\n",
          static_cast<long long>(scales(x)),
          R_altrep_data2(x) == R_NilValue ? "" : ", formed");
  return TRUE;
}

}  // namespace

SEXP scaled_outer_matrix(double bound, const double* scale, R_xlen_t n) {
  SEXP data = PROTECT(Rf_allocVector(REALSXP, n + 1));
  REAL(data)[0] = bound;
  std::copy(scale, scale + n, REAL(data) + 1);
  SEXP out = PROTECT(R_new_altrep(scaled_outer_class, data, R_NilValue));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = INTEGER(dim)[1] = static_cast<int>(n);
  Rf_setAttrib(out, R_DimSymbol, dim);
  UNPROTECT(3);
  return out;
}

void register_scaled_outer(DllInfo* dll) {
  scaled_outer_class = R_make_altreal_class("scaled_outer", "quadmom", dll);
  R_set_altrep_Length_method(scaled_outer_class, elements);
  R_set_altrep_Duplicate_method(scaled_outer_class, duplicate);
  R_set_altrep_Inspect_method(scaled_outer_class, inspect);
  R_set_altvec_Dataptr_method(scaled_outer_class, formed);
  R_set_altvec_Dataptr_or_null_method(scaled_outer_class, formed_or_null);
  R_set_altreal_Elt_method(scaled_outer_class, element_of);
  R_set_altreal_Get_region_method(scaled_outer_class, region);
}
