// The two computations the package takes from R: the univariate
// Gauss-Hermite rule, from fastGHQuad, and the symmetric eigen-decomposition,
// from base::eigen. The legacy grid and the integrator's models both take
// them from here. Main thread only.
#ifndef QUADMOM_R_SERVICES_H
#define QUADMOM_R_SERVICES_H

#include "quadmom_types.h"

#include <quadmom/problem.h>

// The n-point rule for the standard normal density as a list of one-column
// matrices "nodes" and "weights".
Rcpp::List fastGauss_Hermite(int n);

// base::eigen(x, symmetric = TRUE) as R returns it.
Rcpp::List my_eigen(arma::mat x);

// The same decomposition for the integrator's models.
quadmom::Eigen eigen_of(const arma::mat& x);

#endif
