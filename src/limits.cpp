// The limits of the integrals (inst/include/quadmom/limits.h), handed to R
// in one list, which R reads once per session.
#include <RcppArmadillo.h>

#include <quadmom/limits.h>

// The table of limits, by name: the highest order of a rule, the most
// factors of an integral to a tolerance, the highest level of a fixed
// sparse grid, the most elements of a 32-bit count, the default evaluation
// budget and the coordinates that one evaluation of it stands for.
// [[Rcpp::export(rng = false)]]
Rcpp::List integrator_limits() {
  namespace limits = quadmom::limits;
  return Rcpp::List::create(
      Rcpp::Named("max_order") = limits::max_order,
      Rcpp::Named("max_factors") = limits::max_factors,
      Rcpp::Named("max_sparse_level") = limits::max_sparse_level,
      Rcpp::Named("max_elements") = limits::max_elements,
      Rcpp::Named("default_max_evaluations") = limits::default_max_evaluations,
      Rcpp::Named("budget_coordinates") = limits::budget_coordinates);
}
