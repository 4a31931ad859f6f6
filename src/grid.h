// The tensor-product Gauss-Hermite grid for N(0, I) and its pruning, shared by
// mgauss_hermite() and the grids over the latent factors.
#ifndef QUADMOM_GRID_H
#define QUADMOM_GRID_H

#include "quadmom_types.h"

// The points of the order-n tensor rule in d dimensions, one per row of `z`,
// and their weights, in grid order (first coordinate fastest). `rule_nodes`
// (n x 1) and `w` are the univariate rule for the standard normal density.
void standard_grid(int n, int d, const arma::mat& rule_nodes, const arma::vec& w,
                   arma::mat& z, arma::vec& weights);

// Indices of the points whose weight is strictly above the `prune` quantile
// (type 5) of the weights.
arma::uvec kept_points(const arma::vec& weights, double prune);

#endif
