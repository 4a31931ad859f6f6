// One coordinate at one point of a latent grid: the probability of its
// interval on its standard scale, the density ratios its moments and
// derivatives are made of, and the log of a product of such probabilities.
#ifndef QUADMOM_COORDINATE_TERMS_H
#define QUADMOM_COORDINATE_TERMS_H

#include <cmath>
#include <limits>

#include "normal.h"

namespace quadmom {

// P(a < Z < b), kept on the linear scale while it is representable with full
// relative accuracy and as its log beyond; with ratios, phi(a) / P and
// phi(b) / P.
struct IntervalTerm {
  bool linear = true;
  double p = 1.0, log_p = 0.0;
  double ratio_a = 0.0, ratio_b = 0.0;
};

inline IntervalTerm interval_term(double a, double b, bool with_ratios) {
  IntervalTerm t;
  t.p = normal::interval_probability(a, b);
  if (t.p >= normal::smallest_linear_probability) {
    if (with_ratios) {
      t.ratio_a = normal::density(a) / t.p;
      t.ratio_b = normal::density(b) / t.p;
    }
    return t;
  }
  t.linear = false;
  t.log_p = normal::log_interval_probability(a, b);
  // at a zero probability the point has no weight; its ratios only need to be
  // finite
  if (with_ratios && t.log_p != -std::numeric_limits<double>::infinity()) {
    t.ratio_a = std::exp(normal::log_density(a) - t.log_p);
    t.ratio_b = std::exp(normal::log_density(b) - t.log_p);
  }
  return t;
}

// x phi(x) / P from the ratio phi(x) / P; 0 at an infinite bound.
inline double bound_term(double x, double ratio) {
  return normal::is_infinite(x) ? 0.0 : x * ratio;
}

// The mean and variance of N(node_mean, sd^2) truncated to the interval that
// is (a, b) on its standard scale.
inline void truncated_mean_variance(double node_mean, double sd, double a, double b,
                                    const IntervalTerm& t, double& mean, double& variance) {
  const double shift = t.ratio_a - t.ratio_b;
  mean = node_mean + sd * shift;
  const double standard_variance =
      1.0 + bound_term(a, t.ratio_a) - bound_term(b, t.ratio_b) - shift * shift;
  variance = sd * sd * std::max(0.0, standard_variance);
}

// log of a product of probabilities, kept as a product and a separate binary
// exponent so that it neither underflows nor costs a log per factor; factors
// too small for the product are added as logs.
class LogProduct {
 public:
  void times(const IntervalTerm& t) {
    if (t.linear)
      times(t.p);
    else
      plus_log(t.log_p);
  }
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
    return std::log(product_) + static_cast<double>(exponent_) * 0.69314718055994531 +
           log_sum_;
  }

 private:
  double product_ = 1.0;
  long exponent_ = 0;
  double log_sum_ = 0.0;
};

}  // namespace quadmom

#endif
