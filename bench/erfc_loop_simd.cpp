// The bare loop of bench/erfc_loop.cpp vectorised: bench/core.R compiles it
// with -O3 -ffast-math -fopenmp-simd for this CPU, which makes g++ call
// glibc's vector erfc (libmvec) on a block of coordinates at a time. The
// fastest a probability pass over the same nodes could make its erfc calls.
#include <Rcpp.h>

#include <cmath>

// The arguments of erfc_loop_probability().
// [[Rcpp::export(rng = false)]]
double erfc_simd_loop_probability(const Rcpp::NumericVector& a, const Rcpp::NumericVector& b,
                                  const Rcpp::NumericVector& slopes,
                                  const Rcpp::NumericVector& nodes,
                                  const Rcpp::NumericVector& weights) {
  const double inverse_sqrt_2 = 0.70710678118654752;
  const R_xlen_t n = a.size();
  const double *lower = a.begin(), *upper = b.begin(), *slope = slopes.begin();
  double total = 0.0;
  for (R_xlen_t k = 0; k < nodes.size(); ++k) {
    const double node = nodes[k];
    double product = 1.0;
#pragma omp simd reduction(* : product)
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = slope[i] * node;
      // Phi(b - x) - Phi(a - x)
      product *= 0.5 * (std::erfc((x - upper[i]) * inverse_sqrt_2) -
                        std::erfc((x - lower[i]) * inverse_sqrt_2));
    }
    total += weights[k] * product;
  }
  return total;
}
