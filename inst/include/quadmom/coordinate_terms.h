// One coordinate at one point of a latent grid: the probability of its
// interval on its standard scale, the density ratios its moments and
// derivatives are made of, and the log of a product of such probabilities.
#ifndef QUADMOM_COORDINATE_TERMS_H
#define QUADMOM_COORDINATE_TERMS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "truncated_normal.h"
#include "vectorise.h"

namespace quadmom {

// P(a < Z < b), kept on the linear scale while it is representable with full
// relative accuracy and as its log beyond; with ratios, phi(a) / P and
// phi(b) / P, and the mean and variance of Z truncated to (a, b).
struct IntervalTerm {
  bool linear = true;
  double p = 1.0, log_p = 0.0;
  double ratio_a = 0.0, ratio_b = 0.0;
  double mean = 0.0, variance = 1.0;
};

// x phi(x) / P from the ratio phi(x) / P; 0 at an infinite bound.
inline double bound_term(double x, double ratio) {
  return normal::is_infinite(x) ? 0.0 : x * ratio;
}

namespace detail {

inline void set_probability(IntervalTerm& t, double p, double log_p) {
  t.p = p;
  t.linear = p >= normal::smallest_linear_probability;
  if (!t.linear) t.log_p = log_p;
}

// An interval much narrower than the scale on which the density varies:
// there the differences of the closed forms cancel and its terms come from
// the series in its width instead.
// may_be_narrow() is the cheap first half of the test, without branches.
inline bool may_be_narrow(double a, double b) {
  const double c = 0.5 * a + 0.5 * b, eta = 0.5 * (b - a);
  // eta max(1, |c|) < reach, without the selection in max(), so that loops
  // over arrays of intervals vectorise
  return !normal::is_infinite(a) & !normal::is_infinite(b) &
         (eta < normal::narrow_series_reach) & (eta * std::fabs(c) < normal::narrow_series_reach);
}

// Where may_be_narrow() holds, the loss of closed_form_loss() is at most
// 12 / w^3 for an interval of width w (its largest, at the centre), so an
// interval at least `surely_wide` wide (12 / 0.3^3 = 444 < narrow_loss) is
// not narrow, without the divisions of the estimate.
const double surely_wide = 0.3;

inline bool is_narrow(double a, double b) {
  return may_be_narrow(a, b) && b - a < surely_wide &&
         normal::closed_form_loss(a, b) > normal::narrow_loss;
}

// P = 2 eta phi(c) A_0, and the ratios and moments from the series, with
// phi(c -+ eta) / phi(c) = exp(+-c eta - eta^2 / 2).
inline IntervalTerm narrow_term(double a, double b, bool with_ratios) {
  IntervalTerm t;
  const double c = 0.5 * a + 0.5 * b, eta = 0.5 * (b - a);
  const normal::NarrowSeries series(c, eta);
  const double a0 = series.sum(0);
  const double log_p = std::log(2.0 * eta * a0) + normal::log_density(c);
  set_probability(t, 2.0 * eta * a0 * normal::density(c), log_p);
  if (!with_ratios) return t;
  const double scale = 1.0 / (2.0 * eta * a0);
  t.ratio_a = std::exp(c * eta - 0.5 * eta * eta) * scale;
  t.ratio_b = std::exp(-c * eta - 0.5 * eta * eta) * scale;
  const double m1 = series.sum(1) / a0;
  t.mean = c + eta * m1;
  t.variance = eta * eta * std::max(0.0, series.sum(2) / a0 - m1 * m1);
  return t;
}

// The ratios of an interval beyond the mean on one side, from Mills ratios
// (see tail_ratios()); false for other intervals.
inline bool tail_ratios(double a, double b, IntervalTerm& t) {
  const double from = normal::tail_fraction_from;
  if (a >= from) {
    normal::tail_ratios(a, b, normal::is_infinite(b), t.ratio_a, t.ratio_b);
    return true;
  }
  if (b <= -from) {
    // mirrored to the upper tail: -b < -a
    normal::tail_ratios(-b, -a, normal::is_infinite(a), t.ratio_b, t.ratio_a);
    return true;
  }
  return false;
}

// The mean and variance from the ratios; on a one-sided tail from its
// continued fraction, where the difference of the ratios' terms cancels.
inline void moments_from_ratios(double a, double b, IntervalTerm& t) {
  const double from = normal::tail_fraction_from;
  if (a >= from && normal::is_infinite(b)) {
    normal::upper_tail_moments(a, t.mean, t.variance);
    return;
  }
  if (b <= -from && normal::is_infinite(a)) {
    normal::upper_tail_moments(-b, t.mean, t.variance);
    t.mean = -t.mean;
    return;
  }
  t.mean = t.ratio_a - t.ratio_b;
  t.variance = std::max(
      0.0, 1.0 + bound_term(a, t.ratio_a) - bound_term(b, t.ratio_b) - t.mean * t.mean);
}

// The terms with ratios of an interval that is not narrow, from its
// closed-form probability p on the linear scale (see set_probability())
// and the densities at its bounds.
inline IntervalTerm plain_term(double a, double b, double p, double density_a,
                               double density_b) {
  IntervalTerm t;
  t.p = p;
  if (!tail_ratios(a, b, t)) {
    const double per_p = 1.0 / p;
    t.ratio_a = density_a * per_p;
    t.ratio_b = density_b * per_p;
  }
  moments_from_ratios(a, b, t);
  return t;
}

// The terms of an interval that is not narrow, from its closed-form
// probability p.
inline IntervalTerm closed_form_term(double a, double b, double p, bool with_ratios) {
  IntervalTerm t;
  set_probability(t, p, p >= normal::smallest_linear_probability
                                    ? 0.0
                                    : normal::log_interval_probability(a, b));
  // at a zero probability the point has no weight; its ratios only need to be
  // finite
  if (!with_ratios || (!t.linear && t.log_p == -std::numeric_limits<double>::infinity()))
    return t;
  if (t.linear) return plain_term(a, b, p, normal::density(a), normal::density(b));
  if (!tail_ratios(a, b, t)) {
    t.ratio_a = std::exp(normal::log_density(a) - t.log_p);
    t.ratio_b = std::exp(normal::log_density(b) - t.log_p);
  }
  moments_from_ratios(a, b, t);
  return t;
}

}  // namespace detail

inline IntervalTerm interval_term(double a, double b, bool with_ratios) {
  if (detail::is_narrow(a, b)) return detail::narrow_term(a, b, with_ratios);
  return detail::closed_form_term(a, b, normal::interval_probability(a, b), with_ratios);
}

// The same where p is interval_probability(a, b), however its erfc was
// evaluated (see IntervalBatch); a narrow interval takes its series instead.
inline IntervalTerm interval_term(double a, double b, double p, bool with_ratios) {
  if (detail::is_narrow(a, b)) return detail::narrow_term(a, b, with_ratios);
  return detail::closed_form_term(a, b, p, with_ratios);
}

// The second derivatives of a coordinate's log term with respect to its
// location and sd, times the sd squared: `location`, `mixed` and `sd`.
struct SecondDerivatives {
  double location = 0.0, mixed = 0.0, sd = 0.0;
};

namespace detail {

// x^k phi(x) / P from the ratio phi(x) / P, k from 1 to 3; 0 at an
// infinite bound.
inline double bound_power_term(double x, int k, double ratio) {
  if (normal::is_infinite(x)) return 0.0;
  const double power = k == 1 ? x : k == 2 ? x * x : x * x * x;
  return power * ratio;
}

// From the moments of Z on the interval, with K3 and K4 its third and
// fourth central moments: the location's is V - 1, the mixed one
// K3 + 2 M1 (V - 1), the sd's K4 - V^2 + 4 M1 K3 + M1^2 (4 V - 3) - 3 V + 1;
// on a narrow interval the central moments come from its series, where the
// ratios' differences cancel.
inline SecondDerivatives narrow_second_derivatives(double a, double b, const IntervalTerm& t) {
  const double c = 0.5 * a + 0.5 * b, eta = 0.5 * (b - a);
  const normal::NarrowSeries series(c, eta);
  const double a0 = series.sum(0);
  const double m1 = series.sum(1) / a0, m2 = series.sum(2) / a0, m3 = series.sum(3) / a0,
               m4 = series.sum(4) / a0;
  const double k2 = m2 - m1 * m1, k3 = m3 - 3 * m1 * m2 + 2 * m1 * m1 * m1,
               k4 = m4 - 4 * m1 * m3 + 6 * m1 * m1 * m2 - 3 * m1 * m1 * m1 * m1;
  const double v = eta * eta * k2, third = eta * eta * eta * k3,
               fourth = eta * eta * eta * eta * k4, mean = t.mean;
  SecondDerivatives out;
  out.location = v - 1.0;
  out.mixed = third + 2.0 * mean * (v - 1.0);
  out.sd = fourth - v * v + 4.0 * mean * third + mean * mean * (4.0 * v - 3.0) - 3.0 * v + 1.0;
  return out;
}

}  // namespace detail

// Those of log P(a < Z < b) on an interval that is not narrow, from the
// term's ratios r = phi(x) / P: the mixed one is
// (a^2 - 1) r_a - (b^2 - 1) r_b - M1 (a r_a - b r_b), the sd's
// (a^3 - 2a) r_a - (b^3 - 2b) r_b - (a r_a - b r_b)^2 (from the derivatives
// of phi, phi'(x) = -x phi(x)).
inline SecondDerivatives closed_form_second_derivatives(double a, double b,
                                                        const IntervalTerm& t) {
  const auto power = [&](int k) {
    return detail::bound_power_term(a, k, t.ratio_a) - detail::bound_power_term(b, k, t.ratio_b);
  };
  const double first = power(1), second = power(2), third = power(3);
  const double ratios = t.ratio_a - t.ratio_b;
  SecondDerivatives out;
  out.location = t.variance - 1.0;
  out.mixed = second - ratios - t.mean * first;
  out.sd = third - 2.0 * first - first * first;
  return out;
}

// Those of log P(a < Z < b) on any interval.
inline SecondDerivatives interval_second_derivatives(double a, double b, const IntervalTerm& t) {
  if (detail::is_narrow(a, b)) return detail::narrow_second_derivatives(a, b, t);
  return closed_form_second_derivatives(a, b, t);
}

// Those of the log density of an exact value a sd from the location.
inline SecondDerivatives exact_second_derivatives(double a) {
  SecondDerivatives out;
  out.location = -1.0;
  out.mixed = -2.0 * a;
  out.sd = 1.0 - 3.0 * a * a;
  return out;
}

// Whether the term of (a, b) without ratios is its closed-form probability
// p as it is: the interval is not narrow, and p has full relative accuracy
// on the linear scale.
inline bool is_plain_probability(double a, double b, double p) {
  return (p >= normal::smallest_linear_probability) & !detail::may_be_narrow(a, b);
}

// The log of P(a < Z < b).
inline double log_probability(const IntervalTerm& t) {
  return t.linear ? std::log(t.p) : t.log_p;
}

// The mean and variance of N(node_mean, sd^2) truncated to the interval that
// is (a, b) on its standard scale.
inline void truncated_mean_variance(double node_mean, double sd, const IntervalTerm& t,
                                    double& mean, double& variance) {
  mean = node_mean + sd * t.mean;
  variance = sd * sd * t.variance;
}

// log of a product of probabilities, kept as a product and a separate binary
// exponent so that it neither underflows nor costs a log per factor. A factor
// below 2^-500 is split into its own mantissa and exponent first, so that the
// product, at least 2^-500 before each step, stays a normal double whatever
// the order of the factors; factors too small for a double are added as logs.
class LogProduct {
 public:
  void times(const IntervalTerm& t) {
    if (t.linear)
      times(t.p);
    else
      plus_log(t.log_p);
  }
  void times(double p) {
    if (p < 0x1p-500) p = split(p);
    product_ *= p;
    if (product_ < 0x1p-500) product_ = split(product_);
  }
  void plus_log(double log_p) { log_sum_ += log_p; }
  double log() const { return std::log(product_) + exponent_log() + log_sum_; }
  // the log is log(mantissa()) + log_rest(), for logs taken over arrays
  double mantissa() const { return product_; }
  double log_rest() const { return exponent_log() + log_sum_; }

 private:
  double exponent_log() const { return static_cast<double>(exponent_) * 0.69314718055994531; }

  // the mantissa of x, its binary exponent added to the product's
  double split(double x) {
    int exponent;
    const double mantissa = std::frexp(x, &exponent);
    exponent_ += exponent;
    return mantissa;
  }

  double product_ = 1.0;
  long exponent_ = 0;
  double log_sum_ = 0.0;
};

namespace detail {

// The mantissa of a positive normal double x, in [1, 2), with its biased
// binary exponent added to `biased`.
inline double normal_mantissa(double x, std::int64_t& biased) {
  const std::uint64_t mantissa_bits = (std::uint64_t(1) << 52) - 1, one = 0x3ff0000000000000;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  biased += static_cast<std::int64_t>(bits >> 52);
  bits = (bits & mantissa_bits) | one;
  double m;
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// The log of the product of p[i] over the i < n with plain[i], the others
// counting as 1; each such p[i] a normal double (see is_plain_probability()).
// Four running products of the factors' mantissas, in [1, 2), with their
// biased binary exponents summed apart: no branch, and four independent
// chains of multiplications instead of one; a product takes at most 256
// factors before it is folded into the total, so none overflows. The
// lanes are written out, so that the sums are the same on every machine.
QUADMOM_WIDER_VECTORS
static double log_plain_product(const double* p, const unsigned char* plain, std::size_t n) {
  const std::size_t block = 1024;
  double total = 1.0;
  long long exponent = 0;
  for (std::size_t from = 0; from < n; from += block) {
    const std::size_t to = std::min(n, from + block);
    double m0 = 1.0, m1 = 1.0, m2 = 1.0, m3 = 1.0;
    std::int64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    std::size_t i = from;
    for (; i + 4 <= to; i += 4) {
      m0 *= normal_mantissa(plain[i] ? p[i] : 1.0, b0);
      m1 *= normal_mantissa(plain[i + 1] ? p[i + 1] : 1.0, b1);
      m2 *= normal_mantissa(plain[i + 2] ? p[i + 2] : 1.0, b2);
      m3 *= normal_mantissa(plain[i + 3] ? p[i + 3] : 1.0, b3);
    }
    for (; i < to; ++i) m0 *= normal_mantissa(plain[i] ? p[i] : 1.0, b0);
    for (const double m : {m0, m1, m2, m3}) {
      int e;
      total *= std::frexp(m, &e);
      exponent += e;
      total = std::frexp(total, &e);
      exponent += e;
    }
    exponent += b0 + b1 + b2 + b3 - 1023 * static_cast<long long>(to - from);
  }
  return std::log(total) + static_cast<double>(exponent) * 0.69314718055994531;
}

}  // namespace detail

}  // namespace quadmom

#endif
