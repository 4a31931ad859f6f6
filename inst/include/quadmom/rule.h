// Gauss-Hermite rules for the standard normal density, and the ladder of
// orders that an integral to a tolerance climbs. The integrator builds no
// rule: its caller hands them over (in R, those of fastGHQuad, as
// mgauss_hermite() takes them).
#ifndef QUADMOM_RULE_H
#define QUADMOM_RULE_H

#include <armadillo>
#include <cmath>
#include <vector>

namespace quadmom {

// The order-n rule: nodes in increasing order and their weights, which sum
// to 1.
struct Rule {
  arma::vec nodes, weights;
  int order() const { return static_cast<int>(weights.n_elem); }
};

// The orders of the rules that an integral over r dimensions climbs: half of
// `start`, `start`, then half as large again each time while the tensor grid
// has at most `max_points` points and the order at most `max_order`. Over two
// dimensions a quarter of `start` comes first: the grid of `start` has
// sixteen times the points of half of it, which reaches tol on most
// integrands already, and the grid of a quarter costs little. From a `start`
// of 12, three quarters of it come before it too: where half of `start` does
// not reach tol, three quarters mostly do, at half the points of `start`'s;
// below 12, three quarters would be hardly more than a half.
inline std::vector<int> ladder_orders(int start, int r, double max_points = 1e4,
                                      int max_order = 500) {
  std::vector<int> orders{std::max(1, start / 2), std::max(2, start)};
  if (r == 2 && start >= 12) orders.insert(orders.begin() + 1, 3 * start / 4);
  if (r == 2 && start >= 4) orders.insert(orders.begin(), start / 4);
  for (;;) {
    const int next = static_cast<int>(std::ceil(1.5 * orders.back()));
    if (next > max_order || std::pow(double(next), std::max(r, 1)) > max_points) return orders;
    orders.push_back(next);
  }
}

}  // namespace quadmom

#endif
