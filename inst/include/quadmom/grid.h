// Tensor-product grids of a univariate rule and their pruning.
#ifndef QUADMOM_GRID_H
#define QUADMOM_GRID_H

#include <armadillo>
#include <cmath>
#include <limits>
#include <new>

#include "interrupt.h"
#include "rule.h"

namespace quadmom {

// a * b, or std::bad_alloc where that does not fit an arma::uword: a size
// that no memory holds.
inline arma::uword checked_product(arma::uword a, arma::uword b) {
  if (a != 0 && b > std::numeric_limits<arma::uword>::max() / a) throw std::bad_alloc();
  return a * b;
}

// The points of the rule's tensor product in d dimensions, one per row of
// `z`, and their weights (the products of the univariate weights, in
// column order), first coordinate fastest. Built in chunks, between which
// `stop` is asked; false when it said stop. A grid whose size overflows
// throws std::bad_alloc before anything is allocated.
inline bool tensor_grid(const arma::vec& nodes, const arma::vec& w, arma::uword d,
                        arma::mat& z, arma::vec& weights, Interrupter& stop) {
  const arma::uword n = nodes.n_elem;
  arma::uword K = 1;
  for (arma::uword j = 0; j < d; ++j) K = checked_product(K, n);
  checked_product(checked_product(K, std::max<arma::uword>(d, 1)), sizeof(double));
  z.set_size(K, d);
  weights.set_size(K);
  const arma::uword chunk = std::max<arma::uword>(1, 65536 / std::max<arma::uword>(d, 1));
  for (arma::uword from = 0; from < K; from += chunk) {
    if (stop.stopped()) return false;
    const arma::uword to = std::min(K, from + chunk);
    for (arma::uword i = from; i < to; ++i) {
      arma::uword rest = i;
      double prod = 1.0;
      for (arma::uword j = 0; j < d; ++j) {
        const arma::uword index = rest % n;
        rest /= n;
        z.at(i, j) = nodes[index];
        prod *= w[index];
      }
      weights[i] = prod;
    }
  }
  return true;
}

// Indices of the points whose weight is strictly above the `prune` quantile
// (type 5) of the weights. Armadillo's quantile interpolates between the
// sorted weights k - 1 and k, k = floor(N p + 0.5); where that gives k = N,
// at p = (N - 0.5) / N, it reads one element past the end. The threshold
// there is the largest weight, which p = 1 gives without that read.
inline arma::uvec kept_points(const arma::vec& weights, double prune) {
  const double N = static_cast<double>(weights.n_elem);
  const bool last = prune <= 1.0 && std::floor(N * prune + 0.5) >= N;
  const arma::vec threshold = arma::quantile(weights, arma::vec{last ? 1.0 : prune});
  return arma::find(weights > threshold(0));
}

// The points that pruning keeps in a grid of the integrator: those of
// kept_points(), or, where that drops every point (tied weights at the
// threshold, say the order-2 rule at prune 0.5), the points of the largest
// weight, so that a grid is never pruned away.
inline arma::uvec kept_heaviest_points(const arma::vec& weights, double prune) {
  const arma::uvec keep = kept_points(weights, prune);
  if (keep.n_elem > 0 || weights.n_elem == 0) return keep;
  return arma::find(weights == weights.max());
}

// The tensor grid of `rule` in d dimensions, pruned by `prune` when above 0
// (see kept_heaviest_points()).
inline bool pruned_grid(const Rule& rule, arma::uword d, double prune, arma::mat& z,
                        arma::vec& weights, Interrupter& stop) {
  if (!tensor_grid(rule.nodes, rule.weights, d, z, weights, stop)) return false;
  if (prune > 0) {
    const arma::uvec keep = kept_heaviest_points(weights, prune);
    z = z.rows(keep);
    weights = weights.elem(keep);
  }
  return true;
}

}  // namespace quadmom

#endif
