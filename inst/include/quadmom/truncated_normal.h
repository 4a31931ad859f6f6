// The standard normal truncated to an interval, where the plain closed forms
// lose their digits: Mills ratios for intervals beyond the mean, where the
// probability nears or leaves the range of doubles, and a series in the width
// for narrow intervals, where the difference of two distribution values
// cancels.
#ifndef QUADMOM_TRUNCATED_NORMAL_H
#define QUADMOM_TRUNCATED_NORMAL_H

#include <algorithm>
#include <cmath>

#include "normal.h"

namespace quadmom {
namespace normal {

// Where the closed forms lose digits on a narrow interval.
//
// The moments' two differences, phi(alpha) - phi(beta) and Z, cancel to
// about w max(1, |c|) of their terms on an interval of standardised width w
// and midpoint c: the density varies on a scale of min(1, 1 / |c|). Each
// density also carries a rounding error of about (1 + c^2) units from
// alpha^2 / 2, and near the mean the second moment 1 + (...) / Z cancels
// further, to c^2 + w^2 / 12. The product of the three factors estimates the
// relative error of the first two moments in units of the rounding unit.
// Against values in long double, that error stays below 3e-13 while the
// estimate is below `narrow_loss`, and the interval counts as narrow past it.
// (Higher orders near the mean lose more in the recursion itself, M_k
// cancelling to about w^k; the estimate leaves that out.)
const double narrow_loss = 1000.0;

// The estimate above, for finite bounds alpha < beta.
inline double closed_form_loss(double alpha, double beta) {
  const double w = beta - alpha;
  const double c = 0.5 * alpha + 0.5 * beta;
  const double size = std::fabs(c);
  const double rounding = size > 1.0 ? size + 1.0 / size : 1.0 + c * c;
  const double centre = std::max(1.0, 1.0 / (c * c + w * w / 12.0));
  return rounding * centre / w;
}

// The terms kept of the density's series on a narrow interval. Where
// eta max(1, |c|) < 0.75 term n is about (eta max(1, |c|))^n / n! or
// smaller: the last ones kept are below 1e-49.
const int narrow_terms = 40;
const double narrow_series_reach = 0.75;

// The density of Z on [c - eta, c + eta], as a function of u in [-1, 1]
// where Z = c + eta u: proportional to phi(c + eta u) / phi(c) =
// sum_n q_n u^n, with q_0 = 1, q_1 = -c eta and
// (n + 1) q_{n+1} = -(c eta q_n + eta^2 q_{n-1}) (from the derivatives of
// the density, q_n = (-1)^n He_n(c) eta^n / n!). Then the integral of u^j
// over [-1, 1] against it is 2 A_j, A_j = sum over n + j even of
// q_n / (n + j + 1); each term is a small correction to the one before.
class NarrowSeries {
 public:
  NarrowSeries(double c, double eta) {
    q_[0] = 1.0;
    q_[1] = -c * eta;
    for (int n = 1; n + 1 < narrow_terms; ++n)
      q_[n + 1] = -(c * eta * q_[n] + eta * eta * q_[n - 1]) / (n + 1);
  }
  // A_j, summed from the smallest term up.
  double sum(int j) const {
    double out = 0.0;
    for (int n = narrow_terms - 1; n >= 0; --n)
      if ((n + j) % 2 == 0) out += q_[n] / (n + j + 1);
    return out;
  }

 private:
  double q_[narrow_terms];
};

// The Mills ratio (1 - Phi(x)) / phi(x) for x > 0. From 10 on, the
// asymptotic series (1 - 1/x^2 + 3/x^4 - 15/x^6 + ...) / x, summed until
// its terms fall below 1e-17 (their least is below 1e-21 there); below 10,
// where the probability is a normal double, from erfc.
inline double mills_ratio(double x) {
  if (x < 10.0) return upper_tail(x) / density(x);
  const double inverse_square = 1.0 / (x * x);
  double term = 1.0, series = 1.0;
  for (int n = 1; n <= 60 && std::fabs(term) > 1e-17; ++n) {
    term *= -(2.0 * n - 1.0) * inverse_square;
    series += term;
  }
  return series / x;
}

// phi(a) / P(a < Z < b) and phi(b) / P(a < Z < b) for 0 < a < b (b may be
// open), without the probability: P = phi(a) (R(a) - r R(b)) with R the
// Mills ratio and r = phi(b) / phi(a) = exp(-(b - a)(b + a) / 2), which keeps
// its digits where phi(a) and P underflow.
inline void tail_ratios(double a, double b, bool b_open, double& ratio_a, double& ratio_b) {
  if (b_open) {
    ratio_a = 1.0 / mills_ratio(a);
    ratio_b = 0.0;
    return;
  }
  const double r = std::exp(-0.5 * ((b - a) * (b + a)));
  ratio_a = 1.0 / (mills_ratio(a) - r * mills_ratio(b));
  ratio_b = r * ratio_a;
}

// From where the continued fraction of the upper tail below converges to
// rounding in its terms kept.
const double tail_fraction_from = 5.0;
const int tail_fraction_terms = 40;

// The terms of the continued fraction at x >= tail_fraction_from that give
// the mean and variance of all tail_fraction_terms to the last bit: it
// converges faster the farther out x lies (31 terms at 5, 15 at 11, 6 at
// 140). Found on a grid of x from 5 to 1e8 with steps of 0.001 to 30; the
// fraction's divisions, one per term in a chain, are most of the cost of a
// tail coordinate.
inline int tail_fraction_terms_at(double x) {
  return static_cast<int>(std::min(double(tail_fraction_terms), std::ceil(150.0 / x) + 6.0));
}

// The mean and variance of Z > x, for x >= tail_fraction_from. With the
// continued fraction 1 / R(x) = x + 1 / (x + e), e = 2 / (x + 3 / (x + ...)),
// the mean is x + d with d = 1 / (x + e), and the variance
// 1 - (x + d) d = (e (x + e) - 1) / (x + e)^2, where nothing cancels: the
// usual 1 + x (x + d) - (x + d)^2 loses x^4 units of rounding.
inline void upper_tail_moments(double x, double& mean, double& variance) {
  double e = 0.0;
  for (int k = tail_fraction_terms_at(x); k >= 2; --k) e = k / (x + e);
  const double s = x + e;
  mean = x + 1.0 / s;
  variance = (e * s - 1.0) / (s * s);
}

}  // namespace normal
}  // namespace quadmom

#endif
