// Log-scale probability and law-of-total-covariance moments over a range of
// latent grid points.
#include "factor_kernel.h"

#include <cmath>
#include <limits>

#include "blas.h"
#include "coordinate_terms.h"

namespace quadmom {

namespace {

const double minus_infinity = -std::numeric_limits<double>::infinity();

// The log weight w_k prod_i p_ik of point k of a chunk; with moments, column
// k of `means` (the node means on each coordinate's standard scale on entry)
// becomes the conditional means and column k of `variances` the conditional
// variances, on the centred scale.
double point_log_weight(const CentredModel& model, double log_weight, bool moments,
                        arma::uword k, arma::mat& means, arma::mat& variances) {
  const arma::uword n = model.coordinates();
  const double* lower = model.standard.a.memptr();
  const double* upper = model.standard.b.memptr();
  double* m = means.colptr(k);
  LogProduct log_p;
  if (!moments) {
    for (arma::uword i = 0; i < n; ++i)
      log_p.times(interval_term(lower[i] - m[i], upper[i] - m[i], false));
    return log_weight + log_p.log();
  }
  double* v = variances.colptr(k);
  for (arma::uword i = 0; i < n; ++i) {
    const double sd = model.sd[i];
    const double a = lower[i] - m[i];
    const double b = upper[i] - m[i];
    const IntervalTerm term = interval_term(a, b, true);
    log_p.times(term);
    truncated_mean_variance(sd * m[i], sd, a, b, term, m[i], v[i]);
  }
  return log_weight + log_p.log();
}

double log_add(double x, double y) {
  const double high = std::max(x, y);
  if (high == minus_infinity) return high;
  return high + std::log1p(std::exp(std::min(x, y) - high));
}

// Merges a chunk with log total `log_chunk`, posterior mean and variance
// `mean` and `variance` and deviations `deviations` (n x c, each column a
// point's conditional means minus `mean`, times the square root of its
// posterior weight within the chunk) into the summary. Means and scatters
// combine as in Chan, Golub and LeVeque's pairwise update.
void merge(PointSummary& summary, double log_chunk, const arma::vec& mean,
           const arma::vec& variance, const arma::mat& deviations) {
  const int n = static_cast<int>(summary.mean.n_elem);
  const int c = static_cast<int>(deviations.n_cols);
  if (summary.empty) {
    summary.empty = false;
    summary.log_total = log_chunk;
    if (!summary.moments) return;
    summary.mean = mean;
    summary.variance = variance;
    symmetric_rank_update(n, c, 1.0, deviations.memptr(), 0.0, summary.scatter.memptr());
    return;
  }
  const double log_total = log_add(summary.log_total, log_chunk);
  const double before = std::exp(summary.log_total - log_total);
  const double added = std::exp(log_chunk - log_total);
  summary.log_total = log_total;
  if (!summary.moments) return;
  const arma::vec delta = mean - summary.mean;
  summary.mean += added * delta;
  summary.variance = before * summary.variance + added * variance;
  symmetric_rank_update(n, c, added, deviations.memptr(), before,
                        summary.scatter.memptr());
  symmetric_rank_update(n, 1, before * added, delta.memptr(), 1.0,
                        summary.scatter.memptr());
}

}  // namespace

PointSummary::PointSummary(arma::uword n, bool moments, double* scatter_memory)
    : moments(moments), log_total(minus_infinity) {
  if (!moments) return;
  mean.zeros(n);
  variance.zeros(n);
  scatter = arma::mat(scatter_memory, n, n, false, true);
}

void summarise_points(const CentredModel& model, const LatentGrid& grid, arma::uword from,
                      arma::uword to, PointSummary& summary) {
  if (to <= from) return;
  const arma::uword c = to - from;
  // the node means of every coordinate at every point of the chunk, each on
  // its coordinate's standard scale
  arma::mat means = model.standard.slopes * grid.u.rows(from, to - 1).t();
  arma::mat variances(summary.moments ? means.n_rows : 0,
                      summary.moments ? means.n_cols : 0);
  arma::vec log_weight(c);
  for (arma::uword k = 0; k < c; ++k)
    log_weight[k] = point_log_weight(model, grid.log_weight[from + k], summary.moments, k,
                                     means, variances);

  const double highest = log_weight.max();
  if (highest == minus_infinity) return;
  arma::vec posterior = arma::exp(log_weight - highest);
  const double total = arma::accu(posterior);
  const double log_chunk = highest + std::log(total);
  if (!summary.moments) {
    merge(summary, log_chunk, arma::vec(), arma::vec(), arma::mat());
    return;
  }
  posterior /= total;
  const arma::vec mean = means * posterior;
  const arma::vec variance = variances * posterior;
  means.each_col() -= mean;
  means.each_row() %= arma::sqrt(posterior).t();
  merge(summary, log_chunk, mean, variance, means);
}

}  // namespace quadmom
