// Tensor-product grids of a univariate rule and their pruning.
#ifndef QUADMOM_GRID_H
#define QUADMOM_GRID_H

#include <armadillo>
#include <cmath>

#include "interrupt.h"
#include "rule.h"

namespace quadmom {

// The points of the rule's tensor product in d dimensions, one per row of
// `z`, and their weights (the products of the univariate weights, in
// column order), first coordinate fastest. Built in chunks, between which
// `stop` is asked; false when it said stop.
inline bool tensor_grid(const arma::vec& nodes, const arma::vec& w, arma::uword d,
                        arma::mat& z, arma::vec& weights, Interrupter& stop) {
  const arma::uword n = nodes.n_elem;
  arma::uword K = 1;
  for (arma::uword j = 0; j < d; ++j) K *= n;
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

// The tensor grid of `rule` in d dimensions, pruned by `prune` when above 0.
inline bool pruned_grid(const Rule& rule, arma::uword d, double prune, arma::mat& z,
                        arma::vec& weights, Interrupter& stop) {
  if (!tensor_grid(rule.nodes, rule.weights, d, z, weights, stop)) return false;
  if (prune > 0) {
    const arma::uvec keep = kept_points(weights, prune);
    z = z.rows(keep);
    weights = weights.elem(keep);
  }
  return true;
}

}  // namespace quadmom

#endif
