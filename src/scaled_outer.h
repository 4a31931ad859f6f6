// The errors of a covariance as an R matrix that is formed only on demand
// (see scaled_outer.cpp).
#ifndef QUADMOM_SCALED_OUTER_H
#define QUADMOM_SCALED_OUTER_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

// The n x n matrix bound scale_i scale_j; n must fit in an int.
SEXP scaled_outer_matrix(double bound, const double* scale, R_xlen_t n);

// Makes the class of those matrices known to R; once, when the package loads.
void register_scaled_outer(DllInfo* dll);

#endif
