// The probability of a rectangle of a one-factor model as a bare loop, for
// bench/core.R to time truncated_moments(moments = FALSE) against: two erfc
// calls per coordinate and point, their product over the coordinates, the
// weighted sum over the points; no logarithms, no guards, no checks.
#include <Rcpp.h>

#include <cmath>

// `a` and `b` are the standardised bounds of the coordinates at factor 0
// (infinite where a side is open), `slopes` the shift of each standardised
// coordinate per unit of the standard normal factor, `nodes` and `weights`
// the quadrature rule over that factor.
// [[Rcpp::export(rng = false)]]
double erfc_loop_probability(const Rcpp::NumericVector& a, const Rcpp::NumericVector& b,
                             const Rcpp::NumericVector& slopes,
                             const Rcpp::NumericVector& nodes,
                             const Rcpp::NumericVector& weights) {
  const double inverse_sqrt_2 = 0.70710678118654752;
  const R_xlen_t n = a.size();
  double total = 0.0;
  for (R_xlen_t k = 0; k < nodes.size(); ++k) {
    double product = 1.0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = slopes[i] * nodes[k];
      // Phi(b - x) - Phi(a - x)
      product *= 0.5 * (std::erfc((x - b[i]) * inverse_sqrt_2) -
                        std::erfc((x - a[i]) * inverse_sqrt_2));
    }
    total += weights[k] * product;
  }
  return total;
}
