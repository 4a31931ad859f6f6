// The standard normal distribution: density, distribution function and
// interval probabilities, on the linear and on the log scale. Plain
// functions of doubles, free of R, shared by every routine of the package.
#ifndef QUADMOM_NORMAL_H
#define QUADMOM_NORMAL_H

#include <cmath>

namespace quadmom {
namespace normal {

const double sqrt_2 = 1.4142135623730951;
const double sqrt_2pi = 2.5066282746310007;
const double log_sqrt_2pi = 0.91893853320467274;

inline bool is_infinite(double x) { return std::fabs(x) > 1.7976931348623157e308; }

// Phi(x), 1 - Phi(x) and phi(x), in the exact arithmetic the closed-form
// moments of univariatequadmom() are defined by.
inline double lower_tail(double x) { return std::erfc(x / -sqrt_2) * 0.5; }
inline double upper_tail(double x) { return std::erfc(x / sqrt_2) * 0.5; }
inline double density(double x) { return std::exp((x * x) * -0.5) / sqrt_2pi; }
inline double log_density(double x) { return (x * x) * -0.5 - log_sqrt_2pi; }

// P(alpha < Z < beta) from standardised bounds, as univariatequadmom()
// forms it. Above the mean both distribution values round towards 1 and their
// difference loses every digit, so there the upper tails are subtracted.
inline double standardised_interval_probability(double alpha, double beta,
                                                bool lower_infinite, bool upper_infinite) {
  if (lower_infinite && upper_infinite) return 1.0;
  if (alpha > 0.0 && !is_infinite(alpha))
    return upper_tail(alpha) - (upper_infinite ? 0.0 : upper_tail(beta));
  const double cdf_alpha = lower_infinite ? 0.0 : lower_tail(alpha);
  const double cdf_beta = upper_infinite ? 1.0 : lower_tail(beta);
  return cdf_beta - cdf_alpha;
}

// P(lower < X < upper) for X ~ N(mean, sd^2), in the erfc form of the grid
// routines getprobab(), getExpect() and getMeanVar().
inline double grid_interval_probability(double lower, double upper, double mean,
                                        double sd) {
  const double s = sd * -sqrt_2;
  const double t = -s;
  const double q = (lower - mean) / t;
  if (q > 0.0 && !is_infinite(q))
    return 0.5 * std::erfc(q) - 0.5 * std::erfc((upper - mean) / t);
  return 0.5 * std::erfc((upper - mean) / s) - 0.5 * std::erfc((lower - mean) / s);
}

// P(a < Z < b) for standardised bounds a < b is the difference of the two
// tails on the side of the interval away from the mean,
// erfc(first) / 2 - erfc(second) / 2, with these arguments. Relative
// accuracy holds down to the smallest normal double.
inline void interval_erfc_arguments(double a, double b, double& first, double& second) {
  const double scale = 0.70710678118654752;  // 1 / sqrt(2)
  // one condition setting all three, which g++ turns into selections, so
  // that loops over arrays of bounds vectorise (three ?: do not)
  double signed_scale = -scale, near = b, far = a;
  if (a > 0.0) {
    signed_scale = scale;
    near = a;
    far = b;
  }
  first = near * signed_scale;
  second = far * signed_scale;
}

inline double interval_from_erfc(double erfc_first, double erfc_second) {
  return 0.5 * erfc_first - 0.5 * erfc_second;
}

inline double interval_probability(double a, double b) {
  double first, second;
  interval_erfc_arguments(a, b, first, second);
  return interval_from_erfc(std::erfc(first), std::erfc(second));
}

// log Phi(x). Below -37 Phi(x) nears the smallest normal double, and the
// asymptotic series of the Mills ratio,
// Phi(x) = phi(x) / -x * (1 - 1/x^2 + 3/x^4 - 15/x^6 + ...), is accurate to
// rounding with the eight terms taken.
inline double log_cdf(double x) {
  if (x >= -37.0) {
    if (x > 5.0) return std::log1p(-upper_tail(x));
    return std::log(lower_tail(x));
  }
  const double inverse_square = 1.0 / (x * x);
  double term = 1.0, series = 1.0;
  for (int k = 1; k <= 8; ++k) {
    term *= -(2.0 * k - 1.0) * inverse_square;
    series += term;
  }
  return log_density(x) - std::log(-x) + std::log(series);
}

// x with log Q(x) = log_q, Q the upper tail, for log_q <= log(1/2): Newton's
// method on the log scale from the leading term of the tail's asymptotics.
inline double upper_quantile_of_log(double log_q) {
  if (!(log_q < -0.69314718055994531)) return 0.0;
  double x = std::sqrt(-2.0 * log_q);
  for (int step = 0; step < 50; ++step) {
    const double log_tail = log_cdf(-x);
    const double next = x + (log_tail - log_q) * std::exp(log_tail - log_density(x));
    if (std::fabs(next - x) <= 1e-14 * std::fabs(x)) return next;
    x = next;
  }
  return x;
}

// The probability below which interval_probability() is replaced by the log
// form: well above the subnormal range, so that its relative accuracy holds.
const double smallest_linear_probability = 1e-290;

// log P(a < Z < b) for standardised bounds a < b, accurate in both tails:
// where the probability underflows, the interval is mirrored to the lower
// tail and taken as log Phi(b) + log(1 - Phi(a) / Phi(b)).
inline double log_interval_probability(double a, double b) {
  const double p = interval_probability(a, b);
  if (p >= smallest_linear_probability) return std::log(p);
  if (a > 0.0) {
    const double mirrored_b = -a;
    a = -b;
    b = mirrored_b;
  }
  const double log_b = log_cdf(b);
  // beyond about -1.3e154, b^2 overflows: the probability is zero
  if (std::isinf(log_b)) return log_b;
  return log_b + std::log1p(-std::exp(log_cdf(a) - log_b));
}

}  // namespace normal
}  // namespace quadmom

#endif
