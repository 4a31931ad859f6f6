// Declarations shared by the grid and moment units, and the checked
// conversion of moment orders from R.
#ifndef QUADMOM_TYPES_H
#define QUADMOM_TYPES_H

#include <RcppArmadillo.h>

namespace Rcpp {
namespace traits {

// Moment orders arrive from R as doubles. A plain cast of a negative, NaN or
// too-large double to unsigned is undefined, so every element is checked
// before it is cast; fractional values in range are truncated toward zero.
template <>
class Exporter<arma::Col<unsigned int> > {
 public:
  explicit Exporter(SEXP x) : values(x) {}
  arma::Col<unsigned int> get() {
    const R_xlen_t n = values.size();
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (!(v >= 0.0 && v < 4294967296.0))
        Rcpp::stop("`powers` must hold whole numbers from 0 to 4294967295.");
    }
    arma::Col<unsigned int> out(n);
    for (R_xlen_t i = 0; i < n; ++i) out[i] = static_cast<unsigned int>(values[i]);
    return out;
  }

 private:
  Rcpp::NumericVector values;
};

}  // namespace traits
}  // namespace Rcpp

namespace quadmom {

// How often the long loops over grid points look for a user interrupt.
const arma::uword interrupt_every = 4096;

inline void check_interrupt(arma::uword point) {
  if (point % interrupt_every == interrupt_every - 1) Rcpp::checkUserInterrupt();
}

}  // namespace quadmom

#endif
