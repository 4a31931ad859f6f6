// A factor model prepared for quadrature: centred at its marginal mean, its
// factors whitened through one eigen-decomposition of their covariance, and
// the messages of what can go wrong on the way.
#ifndef QUADMOM_PROBLEM_H
#define QUADMOM_PROBLEM_H

#include <vector>

#include "factor_kernel.h"

namespace quadmom {

const int max_mode_steps = 100;

// The model centred at its marginal mean mu + loadings latent_mean, the root
// of latent_cov (f = latent_mean + root u) and a grid over u.
struct Problem {
  arma::vec centre;
  arma::mat root;
  CentredModel model;
  LatentGrid grid;
};

// The problem without its grid. Refuses (Rcpp::stop) arguments whose sizes
// disagree and a latent_cov that is not symmetric positive semi-definite.
Problem centred_problem(const arma::vec& lower, const arma::vec& upper,
                        const arma::vec& mu, const arma::vec& sd, const arma::mat& loadings,
                        const arma::vec& latent_mean, const arma::mat& latent_cov);

// The root of latent_cov (f = latent_mean + root u); refuses (Rcpp::stop) a
// latent_cov that is not symmetric positive semi-definite.
arma::mat checked_latent_root(const arma::mat& latent_cov);

// The model on each coordinate's standard scale, for the mode search.
StandardisedBounds standardised_bounds(const CentredModel& model);

// The grid of a model without latent variance: u has no coordinates.
LatentGrid single_point_grid();

// Refuses nodes and weights of different lengths, or none.
Rule rule_of(const arma::vec& nodes, const arma::vec& weights);

// Rules given one after the other: `orders` says how many of the nodes and
// weights each takes. Refuses orders that do not add up to the nodes, or
// fewer than two rules.
std::vector<Rule> rules_of(const arma::vec& nodes, const arma::vec& weights,
                           const std::vector<int>& orders);

std::string mode_search_failed(ModeStatus status, int max_steps);

}  // namespace quadmom

#endif
