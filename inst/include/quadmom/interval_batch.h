// The node means and closed-form interval probabilities of every coordinate
// at a run of grid points, with their erfc evaluated over one array: the
// arguments are gathered first, erfc runs over all of them at once (through
// the CPU's vector routine where there is one), and the values are combined
// after.
#ifndef QUADMOM_INTERVAL_BATCH_H
#define QUADMOM_INTERVAL_BATCH_H

#include <algorithm>
#include <armadillo>
#include <vector>

#include "coordinate_terms.h"
#include "normal.h"
#include "problem.h"
#include "vector_math.h"
#include "vectorise.h"

namespace quadmom {
namespace detail {

// m += x s over n elements.
QUADMOM_WIDER_VECTORS
static void add_scaled(const double* s, double x, arma::uword n, double* m) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) m[i] += s[i] * x;
}

// The erfc arguments of the n intervals (a_i - m_i, b_i - m_i).
QUADMOM_WIDER_VECTORS
static void interval_erfc_arguments_of(const double* a, const double* b, const double* m,
                                       arma::uword n, double* first, double* second) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i)
    normal::interval_erfc_arguments(a[i] - m[i], b[i] - m[i], first[i], second[i]);
}

// Each interval's probability from its erfc values, over the first of
// them, and whether it is its term as it is.
QUADMOM_WIDER_VECTORS
static void interval_probabilities_of(const double* a, const double* b, const double* m,
                                      arma::uword n, double* first, const double* second,
                                      unsigned char* plain) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) {
    first[i] = normal::interval_from_erfc(first[i], second[i]);
    plain[i] = is_plain_probability(a[i] - m[i], b[i] - m[i], first[i]);
  }
}

// The arguments of the densities at the n intervals' bounds,
// -(a_i - m_i)^2 / 2 and -(b_i - m_i)^2 / 2, as normal::density() forms them.
QUADMOM_WIDER_VECTORS
static void density_arguments_of(const double* a, const double* b, const double* m,
                                 arma::uword n, double* at_a, double* at_b) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) {
    const double x = a[i] - m[i], y = b[i] - m[i];
    at_a[i] = (x * x) * -0.5;
    at_b[i] = (y * y) * -0.5;
  }
}

// The density ratios phi(a) / P and phi(b) / P of the n intervals and the
// mean and variance of Z on each, from its closed-form probability P, as
// plain_term() forms them; used only where closed_form_ratios_of().
QUADMOM_WIDER_VECTORS
static void plain_ratios_of(const double* a, const double* b, const double* m,
                            const double* p, const double* density_a,
                            const double* density_b, arma::uword n, double* ratio_a,
                            double* ratio_b, double* mean, double* variance) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) {
    const double x = a[i] - m[i], y = b[i] - m[i];
    const double per_p = 1.0 / p[i];
    const double r_a = density_a[i] * per_p, r_b = density_b[i] * per_p, z = r_a - r_b;
    ratio_a[i] = r_a;
    ratio_b[i] = r_b;
    mean[i] = z;
    variance[i] = std::max(0.0, 1.0 + bound_term(x, r_a) - bound_term(y, r_b) - z * z);
  }
}

// Whether plain_ratios_of() gives each of the n intervals' terms: neither
// bound beyond where tail_ratios() takes over, its closed-form probability P
// on the linear scale, and the interval not narrow (see interval_term()).
// `plain` is is_plain_probability(): where it fails with P on the linear
// scale the interval may be narrow, and only those under surely_wide wide
// need the loss of is_narrow(), after the branch-free pass.
QUADMOM_WIDER_VECTORS
static void closed_form_ratios_of(const double* a, const double* b, const double* m,
                                  const double* p, const unsigned char* plain, arma::uword n,
                                  unsigned char* closed) {
  const unsigned char undecided = 2;
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) {
    const double x = a[i] - m[i], y = b[i] - m[i];
    const bool inside = !(x >= normal::tail_fraction_from) & !(y <= -normal::tail_fraction_from);
    const bool linear = p[i] >= normal::smallest_linear_probability;
    const bool wide = !(y - x < surely_wide);
    closed[i] = inside & (plain[i] | (linear & wide)) ? 1
                : inside & !plain[i] & linear         ? undecided
                                                      : 0;
  }
  for (arma::uword i = 0; i < n; ++i)
    if (closed[i] == undecided)
      closed[i] = !(normal::closed_form_loss(a[i] - m[i], b[i] - m[i]) > normal::narrow_loss);
}

// x[i] / divisor over n elements.
QUADMOM_WIDER_VECTORS
static void divide_by(double* x, double divisor, arma::uword n) {
  QUADMOM_SIMD
  for (arma::uword i = 0; i < n; ++i) x[i] /= divisor;
}

}  // namespace detail

class IntervalBatch {
 public:
  // How many coordinates times points one run should hold, where a point
  // has fewer coordinates: enough to keep the vector routine busy, few
  // enough for its arrays to stay in cache.
  static const arma::uword run_size = 1024;

  // The number of points of a run for a problem of n coordinates.
  static arma::uword points_per_run(arma::uword n) {
    return std::max<arma::uword>(1, run_size / std::max<arma::uword>(1, n));
  }

  // From this many coordinates on, none of them exact, log_probability()
  // multiplies the plain probabilities in one vectorised pass and the
  // others after.
  static const arma::uword many_coordinates = 32;

  // For every coordinate i at the points [from, from + points) of the grid
  // `u` (one point a row): its node mean m_i = s_i'u on the standard scale,
  // p_i = interval_probability(a_i - m_i, b_i - m_i), with the vector erfc
  // where `vector` allows it, and whether p_i is its term as it is (see
  // is_plain_probability()); with `densities`, phi(a_i - m_i) and
  // phi(b_i - m_i) too, with the vector exp likewise. The values of an exact
  // coordinate are not used.
  void evaluate(const Problem& p, const arma::mat& u, arma::uword from,
                arma::uword points, bool vector, bool densities = false) {
    n_ = p.coordinates();
    const arma::uword count = n_ * points;
    reserve(n_, points, densities);
    // the bounds repeated for every point, so that each pass below runs over
    // the whole run at once rather than n coordinates at a time
    repeat_bounds(p, points);
    const double* a = points == 1 ? p.a.memptr() : a_.data();
    const double* b = points == 1 ? p.b.memptr() : b_.data();
    double* first = erfc_.data();
    double* second = first + count;
    for (arma::uword k = 0; k < points; ++k) node_means(p, u, from + k, &means_[k * n_]);
    detail::interval_erfc_arguments_of(a, b, means_.data(), count, first, second);
    erfc_array(first, first, 2 * count, vector);
    detail::interval_probabilities_of(a, b, means_.data(), count, first, second, plain_.data());
    if (!densities) return;
    double* at_a = densities_.data();
    double* at_b = at_a + count;
    detail::density_arguments_of(a, b, means_.data(), count, at_a, at_b);
    exp_array(at_a, at_a, 2 * count, vector);
    detail::divide_by(at_a, normal::sqrt_2pi, 2 * count);
    count_ = count;
    detail::closed_form_ratios_of(a, b, means_.data(), first, plain_.data(), count,
                                  closed_.data());
    double* ratios = ratios_.data();
    detail::plain_ratios_of(a, b, means_.data(), first, at_a, at_b, count, ratios,
                            ratios + count, ratios + 2 * count, ratios + 3 * count);
  }

  // Sizes the arrays for runs of `points` points of n coordinates, so that
  // evaluate() allocates nothing (as on a worker thread, where a failure
  // could not be thrown to the caller).
  void reserve(arma::uword n, arma::uword points, bool densities) {
    const arma::uword count = n * points;
    if (means_.size() < count) {
      means_.resize(count);
      a_.resize(count);
      b_.resize(count);
      erfc_.resize(2 * count);
      plain_.resize(count);
    }
    if (densities && densities_.size() < 2 * count) {
      densities_.resize(2 * count);
      closed_.resize(count);
      ratios_.resize(4 * count);
    }
  }

  // The log of the product of the coordinates' terms at point k of the run,
  // without ratios: the probability of the interval, an exact coordinate's
  // density. `has_exact` says whether the problem has exact coordinates.
  double log_probability(const Problem& p, arma::uword k, bool has_exact) const {
    const double* m = node_means(k);
    const double* closed_form = probabilities(k);
    const unsigned char* is_plain = plain(k);
    LogProduct log_p;
    if (n_ >= many_coordinates && !has_exact) {
      for (arma::uword i = 0; i < n_; ++i)
        if (!is_plain[i])
          log_p.times(interval_term(p.a[i] - m[i], p.b[i] - m[i], closed_form[i], false));
      return detail::log_plain_product(closed_form, is_plain, n_) + log_p.log();
    }
    double log_density_sum = 0.0;
    for (arma::uword i = 0; i < n_; ++i) {
      const double a = p.a[i] - m[i];
      if (p.is_exact(i))
        log_density_sum += normal::log_density(a);
      else if (is_plain[i])
        log_p.times(closed_form[i]);
      else
        log_p.times(interval_term(a, p.b[i] - m[i], closed_form[i], false));
    }
    return log_p.log() + log_density_sum;
  }

  // The node means, probabilities and plain flags of point k of the run,
  // one per coordinate.
  const double* node_means(arma::uword k) const { return means_.data() + k * n_; }
  const double* probabilities(arma::uword k) const { return erfc_.data() + k * n_; }
  const unsigned char* plain(arma::uword k) const { return plain_.data() + k * n_; }
  // phi(a_i - m_i) and phi(b_i - m_i), where evaluate() was asked for them
  const double* densities_at_a(arma::uword k) const { return densities_.data() + k * n_; }
  const double* densities_at_b(arma::uword k) const {
    return densities_.data() + count_ + k * n_;
  }
  // whether plain_ratios_of() gives the terms (see closed_form_ratios_of()),
  // and those ratios and moments, where evaluate() was asked for densities
  const unsigned char* closed_form_ratios(arma::uword k) const {
    return closed_.data() + k * n_;
  }
  const double* ratios_at_a(arma::uword k) const { return ratios_.data() + k * n_; }
  const double* ratios_at_b(arma::uword k) const { return ratios_.data() + count_ + k * n_; }
  const double* plain_means(arma::uword k) const {
    return ratios_.data() + 2 * count_ + k * n_;
  }
  const double* plain_variances(arma::uword k) const {
    return ratios_.data() + 3 * count_ + k * n_;
  }

 private:
  // m = slopes u_j, for row j of u
  static void node_means(const Problem& p, const arma::mat& u, arma::uword j, double* m) {
    const arma::uword n = p.coordinates();
    std::fill(m, m + n, 0.0);
    for (arma::uword d = 0; d < p.dimensions(); ++d) {
      const double* slope = p.slopes.colptr(d);
      const double ud = u.at(j, d);
      detail::add_scaled(slope, ud, n, m);
    }
  }

  // The bounds of p, repeated for `points` points in a_ and b_ (which
  // reserve() has sized): copied once for each problem the batch serves,
  // for as many points as its runs have had, since a run's copy costs a
  // good part of its erfc calls.
  void repeat_bounds(const Problem& p, arma::uword points) {
    if (points == 1 || (repeated_for_ == &p && repeated_points_ >= points)) return;
    for (arma::uword k = 0; k < points; ++k) {
      std::copy(p.a.begin(), p.a.end(), a_.begin() + k * n_);
      std::copy(p.b.begin(), p.b.end(), b_.begin() + k * n_);
    }
    repeated_for_ = &p;
    repeated_points_ = points;
  }

  arma::uword n_ = 0, count_ = 0;
  std::vector<double> means_, densities_;
  std::vector<double> a_, b_;  // the bounds, once for each point of the run
  const Problem* repeated_for_ = nullptr;
  arma::uword repeated_points_ = 0;
  std::vector<double> ratios_;  // ratio_a, ratio_b, mean, variance of each interval
  std::vector<double> erfc_;  // the erfc arguments and values, then the probabilities
  std::vector<unsigned char> plain_, closed_;
};

}  // namespace quadmom

#endif
