// The sums over a grid of latent points that give the probability of a
// rectangle (on the log scale) and the truncated mean and covariance, by the
// law of total covariance. Pure functions over a range of grid points, so that
// callers can run them in chunks.
#ifndef QUADMOM_FACTOR_KERNEL_H
#define QUADMOM_FACTOR_KERNEL_H

#include "latent.h"

namespace quadmom {

// The model centred at its marginal mean: given the whitened factors u,
// coordinate i is normal with mean (shift u)_i and sd sd_i, and the rectangle
// is (lower_i, upper_i) on the same scale; `standard` is the same on each
// coordinate's standard scale (bounds over sd, shift over sd).
struct CentredModel {
  arma::vec lower, upper, sd;
  arma::mat shift;  // n x r
  StandardisedBounds standard;
  arma::uword coordinates() const { return sd.n_elem; }
};

// What the points summed so far give: log_total is the log of
// sum_k w_k prod_i p_ik; with moments, the points' posterior weights
// (proportional to w_k prod_i p_ik) average their conditional means into
// `mean` and their conditional variances into `variance`, and `scatter` holds
// (upper triangle) the weighted scatter of the conditional means about `mean`.
struct PointSummary {
  PointSummary(arma::uword n, bool moments, double* scatter_memory);
  bool moments;
  bool empty = true;
  double log_total;
  arma::vec mean, variance;
  arma::mat scatter;
};

// Adds the grid points [from, to) to `summary`.
void summarise_points(const CentredModel& model, const LatentGrid& grid, arma::uword from,
                      arma::uword to, PointSummary& summary);

}  // namespace quadmom

#endif
