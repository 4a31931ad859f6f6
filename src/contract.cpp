// The parts of the routines' contract at the R boundary that are not inline:
// the checked conversion of moment orders and the size messages that carry
// dimensions.
#include "quadmom_types.h"

namespace quadmom {

std::string message::incompatible_product(arma::uword inner_left,
                                          arma::uword inner_right) {
  std::ostringstream out;
  out << "matrix multiplication: incompatible matrix dimensions: 1x" << inner_left
      << " and " << inner_right << "x1";
  return out.str();
}

Powers::Powers(SEXP x) {
  const Rcpp::NumericVector from(x);
  const R_xlen_t n = from.size();
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = from[i];
    if (!(v >= 0.0 && v < 4294967296.0)) Rcpp::stop(message::bad_powers);
  }
  values.set_size(static_cast<arma::uword>(n));
  for (R_xlen_t i = 0; i < n; ++i) values[i] = static_cast<unsigned int>(from[i]);
}

}  // namespace quadmom
