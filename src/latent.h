// The latent factors of the model: the square root of their covariance, the
// mode of the integrand over them, and the grids (plain or adaptive) that
// integrate over them, all in the whitened coordinates u of
// f = latent_mean + root u, u ~ N(0, I).
#ifndef QUADMOM_LATENT_H
#define QUADMOM_LATENT_H

#include "quadmom_types.h"

namespace quadmom {

// A q x r matrix with root root' = latent_cov, leaving out the directions of
// zero variance up to rounding (columns in decreasing order of variance).
// `psd` is false when an eigenvalue is negative beyond rounding.
struct LatentRoot {
  bool psd = true;
  arma::mat root;
};
LatentRoot latent_root(const arma::mat& latent_cov);

// The model on the standard scale of each coordinate: given u, coordinate i
// lies in (a_i - s_i'u, b_i - s_i'u) with probability given by the standard
// normal, s_i the rows of `slopes`. Coordinates flagged in `exact` (empty
// when there are none) are observed at a_i = b_i instead, and contribute the
// standard normal density there.
struct StandardisedBounds {
  arma::vec a, b;
  arma::mat slopes;
  std::vector<bool> exact;
  bool is_exact(arma::uword i) const { return !exact.empty() && exact[i]; }
};

enum class ModeStatus { found, not_finite_at_mean, curvature_not_finite, no_convergence };

// The mode of g(u) = -u'u/2 + sum_i log P(a_i - s_i'u < Z < b_i - s_i'u) and
// the curvature -g'' there.
struct Mode {
  ModeStatus status = ModeStatus::found;
  arma::vec u;
  arma::mat curvature;
};
Mode latent_mode(const StandardisedBounds& model, int max_steps = 100);

// g(u) at u.
double log_integrand_at(const StandardisedBounds& model, const arma::vec& u);

// The curvature -g''(u).
arma::mat integrand_curvature(const StandardisedBounds& model, const arma::vec& u);

// Points u (one per row) and the logs of their weights.
struct LatentGrid {
  arma::mat u;
  arma::vec log_weight;
};

// The univariate Gauss-Hermite rule for the standard normal density.
struct Rule {
  arma::mat nodes;  // order x 1
  arma::vec weights;
  int order() const { return static_cast<int>(weights.n_elem); }
};

// The tensor rule for N(0, I_r), pruned as mgauss_hermite() prunes.
LatentGrid plain_grid(const Rule& rule, arma::uword r, double prune);

// The tensor rule for N(mode, curvature^-1), pruned likewise, its weights
// multiplied by the ratio of the N(0, I) density to that normal's density at
// each point (on the log scale, so that far points of high orders keep
// finite weights).
LatentGrid adaptive_grid(const Rule& rule, const Mode& mode, double prune);

}  // namespace quadmom

#endif
