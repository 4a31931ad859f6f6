// Declarations shared by the exported routines: the messages of their
// contract, the checked conversion of moment orders from R, the user
// interrupt as the core's Interrupter asks for it, and the loop over grid
// points in chunks with a look for a user interrupt between chunks.
#ifndef QUADMOM_TYPES_H
#define QUADMOM_TYPES_H

#include <RcppArmadillo.h>

#include <quadmom/interrupt.h>
#include <quadmom/limits.h>

namespace quadmom {

namespace message {
const char* const zero_probability = "The interval has zero probabiliaty";
const char* const row_out_of_bounds = "Mat::row(): index out of bounds";
const char* const col_out_of_bounds = "Mat::col(): index out of bounds";
const char* const element_out_of_bounds = "Mat::operator(): index out of bounds";
const char* const selection_out_of_bounds = "Mat::elem(): index out of bounds";
const char* const size_too_large =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";
const char* const bad_powers = "`powers` must hold whole numbers from 0 to 4294967295.";
// The integrator's entry points, for arguments that R has not checked.
const char* const model_sizes_disagree = "The sizes of the model's arguments disagree.";
const char* const bad_tol_or_budget = "`tol` must be positive and `budget` not negative.";

// Armadillo's message for the product of a 1 x `inner_left` row by an
// `inner_right` x 1 column.
std::string incompatible_product(arma::uword inner_left, arma::uword inner_right);
}  // namespace message

// Moment orders as they arrive from R: doubles, each checked before it is
// cast (a cast of a negative, NaN or too-large double to unsigned is
// undefined); fractional values in range are truncated toward zero.
struct Powers {
  explicit Powers(SEXP x);
  arma::Col<unsigned int> values;
};

// The most elements of one matrix of the legacy routines (a 32-bit count),
// and of one array of results of the integrator's routines.
using limits::max_elements;

// A matrix of n_rows x n_cols fits a 32-bit element count.
inline bool fits_in_matrix(double n_rows, double n_cols) {
  return n_rows * n_cols <= max_elements;
}

namespace bridge {
// True when the user has asked R to stop; R's own check, run so that it
// cannot jump over the caller's stack. Main thread only.
bool interrupt_pending();
}  // namespace bridge

// Raises R's interrupt condition where `stop` said stop.
inline void raise_if_stopped(Interrupter& stop) {
  if (stop.stopped()) throw Rcpp::internal::InterruptedException();
}

// Runs `work(from, to)` over the points [0, points) in chunks of about
// `elements` per-point-and-coordinate evaluations (at least one point each),
// looking for a user interrupt between chunks. `work` returns false to stop.
template <typename Work>
void for_point_chunks(arma::uword points, arma::uword coordinates, Work work,
                      double elements = 1048576.0) {
  const double per_point = coordinates > 0 ? static_cast<double>(coordinates) : 1.0;
  const arma::uword chunk =
      static_cast<arma::uword>(std::max(1.0, std::floor(elements / per_point)));
  Interrupter stop(bridge::interrupt_pending);
  for (arma::uword from = 0; from < points; from += chunk) {
    const arma::uword to = std::min(points, from + chunk);
    if (!work(from, to)) return;
    if (to < points) raise_if_stopped(stop);
  }
}

}  // namespace quadmom

#endif
