// Log-scale probability and law-of-total-covariance moments over a range of
// latent grid points.
#include "factor_kernel.h"

#include <cmath>
#include <limits>

#include "blas.h"
#include "normal.h"

namespace quadmom {

namespace {

const double log_2 = 0.69314718055994531;
const double minus_infinity = -std::numeric_limits<double>::infinity();

// log of a product of probabilities, kept as a product and a separate binary
// exponent so that it neither underflows nor costs a log per factor; factors
// too small for the product are added as logs.
class LogProduct {
 public:
  void times(double p) {
    product_ *= p;
    if (product_ < 0x1p-500) {
      int exponent;
      product_ = std::frexp(product_, &exponent);
      exponent_ += exponent;
    }
  }
  void plus_log(double log_p) { log_sum_ += log_p; }
  double log() const {
    return std::log(product_) + static_cast<double>(exponent_) * log_2 + log_sum_;
  }

 private:
  double product_ = 1.0;
  long exponent_ = 0;
  double log_sum_ = 0.0;
};

// x phi(x) / P from the ratio phi(x) / P; 0 at an infinite bound.
double bound_term(double x, double ratio) {
  return normal::is_infinite(x) ? 0.0 : x * ratio;
}

// The conditional mean and variance of one coordinate truncated to
// (a, b) on its standard scale, from phi(a) / P and phi(b) / P.
void truncated_moments(double node_mean, double sd, double a, double b, double ratio_a,
                       double ratio_b, double& mean, double& variance) {
  const double shift = ratio_a - ratio_b;
  mean = node_mean + sd * shift;
  const double standard_variance =
      1.0 + bound_term(a, ratio_a) - bound_term(b, ratio_b) - shift * shift;
  variance = sd * sd * std::max(0.0, standard_variance);
}

// The log weight w_k prod_i p_ik of point k of a chunk; with moments, column
// k of `means` (the node means on entry) becomes the conditional means and
// column k of `variances` the conditional variances.
double point_log_weight(const CentredModel& model, double log_weight, bool moments,
                        arma::uword k, arma::mat& means, arma::mat& variances) {
  const arma::uword n = model.coordinates();
  double* m = means.colptr(k);
  double* v = moments ? variances.colptr(k) : nullptr;
  LogProduct log_p;
  for (arma::uword i = 0; i < n; ++i) {
    const double sd = model.sd[i];
    const double a = (model.lower[i] - m[i]) / sd;
    const double b = (model.upper[i] - m[i]) / sd;
    const double p = normal::interval_probability(a, b);
    double ratio_a, ratio_b;
    if (p >= normal::smallest_linear_probability) {
      log_p.times(p);
      if (!moments) continue;
      ratio_a = normal::density(a) / p;
      ratio_b = normal::density(b) / p;
    } else {
      const double log_pi = normal::log_interval_probability(a, b);
      log_p.plus_log(log_pi);
      if (!moments) continue;
      // at a zero probability the point has no weight; its moments only need
      // to be finite
      const bool empty = log_pi == minus_infinity;
      ratio_a = empty ? 0.0 : std::exp(normal::log_density(a) - log_pi);
      ratio_b = empty ? 0.0 : std::exp(normal::log_density(b) - log_pi);
    }
    truncated_moments(m[i], sd, a, b, ratio_a, ratio_b, m[i], v[i]);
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
  // the node means of every coordinate at every point of the chunk
  arma::mat means = model.shift * grid.u.rows(from, to - 1).t();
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
