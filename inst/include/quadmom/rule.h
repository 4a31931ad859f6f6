// Gauss-Hermite rules for the standard normal density, and the ladder of
// orders that an integral to a tolerance climbs.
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

namespace detail {

// p_n(x) / p_{n-1}(x) for the orthonormal Hermite polynomials of the standard
// normal density, and log sum_{j<n} p_j(x)^2, by their three-term
// recurrence; the values are rescaled as they grow, so that neither
// overflows far out.
inline void hermite_sums(int n, double x, double& ratio, double& log_squares) {
  double previous = 0.0, current = 1.0, squares = 1.0, log_scale = 0.0;
  for (int j = 1; j < n; ++j) {
    const double next = (x * current - std::sqrt(j - 1.0) * previous) / std::sqrt(double(j));
    previous = current;
    current = next;
    squares += current * current;
    if (std::fabs(current) > 1e100) {
      previous *= 1e-100;
      current *= 1e-100;
      squares *= 1e-200;
      log_scale += 200.0 * 2.302585092994046;
    }
  }
  const double next = (x * current - std::sqrt(n - 1.0) * previous) / std::sqrt(double(n));
  ratio = next / current;
  log_squares = std::log(squares) + log_scale;
}

}  // namespace detail

// The nodes are the eigenvalues of the Jacobi matrix of the Hermite
// polynomials (Golub and Welsch), polished by Newton's method on p_n; the
// weights are 1 / sum_j p_j(x)^2, which keeps its relative accuracy in the
// tails, where an eigenvector's first element does not. The rule is made
// exactly symmetric. Weights below the smallest double are 0.
inline Rule hermite_rule(int n) {
  Rule rule;
  if (n < 1) return rule;
  arma::mat jacobi(n, n, arma::fill::zeros);
  for (int k = 1; k < n; ++k) jacobi(k, k - 1) = jacobi(k - 1, k) = std::sqrt(double(k));
  arma::vec x = arma::eig_sym(jacobi);
  arma::vec log_w(n);
  for (int k = 0; k < n; ++k) {
    double ratio = 0.0, log_squares = 0.0;
    for (int step = 0; step < 3; ++step) {
      detail::hermite_sums(n, x[k], ratio, log_squares);
      // p_n' = sqrt(n) p_{n-1}
      if (std::isfinite(ratio)) x[k] -= ratio / std::sqrt(double(n));
    }
    detail::hermite_sums(n, x[k], ratio, log_squares);
    log_w[k] = -log_squares;
  }
  rule.nodes.set_size(n);
  rule.weights.set_size(n);
  for (int k = 0; k < n; ++k) {
    const int mirror = n - 1 - k;
    rule.nodes[k] = k == mirror ? 0.0 : (x[k] - x[mirror]) / 2;
    rule.weights[k] = std::exp((log_w[k] + log_w[mirror]) / 2);
  }
  return rule;
}

// The orders of the rules that an integral over r dimensions climbs: half of
// `start`, `start`, then half as large again each time while the tensor grid
// has at most `max_points` points and the order at most `max_order`. Over two
// dimensions a quarter of `start` comes first: the grid of `start` has
// sixteen times the points of half of it, which reaches tol on most
// integrands already, and the grid of a quarter costs little.
inline std::vector<int> ladder_orders(int start, int r, double max_points = 1e4,
                                      int max_order = 500) {
  std::vector<int> orders{std::max(1, start / 2), std::max(2, start)};
  if (r == 2 && start >= 4) orders.insert(orders.begin(), start / 4);
  for (;;) {
    const int next = static_cast<int>(std::ceil(1.5 * orders.back()));
    if (next > max_order || std::pow(double(next), std::max(r, 1)) > max_points) return orders;
    orders.push_back(next);
  }
}

}  // namespace quadmom

#endif
