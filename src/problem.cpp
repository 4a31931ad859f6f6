// Preparing a factor model for quadrature over its latent grid.
#include "problem.h"

#include <limits>

namespace quadmom {

namespace {

// Both refusals of checked_latent_root share this message, so a caller can't tell asymmetry from a
// negative eigenvalue.
std::string not_psd(arma::uword q) {
  std::ostringstream out;
  out << "`latent_cov` must be a symmetric positive semi-definite " << q << " x " << q
      << " matrix.";
  return out.str();
}

// Symmetric up to a relative mean difference of 100 eps, as isSymmetric()
// judges it.
bool is_symmetric(const arma::mat& x) {
  // Each mismatched pair counts twice in the difference, once on either side of the diagonal, and
  // each off-diagonal entry counts separately in the scale too.
  const double scale = arma::accu(arma::abs(x));
  const double difference = arma::accu(arma::abs(x - x.t()));
  // The floor of 1 makes the tolerance absolute for small matrices. A NaN entry makes the
  // comparison false, so it is refused here, while an empty matrix (no factors) passes.
  return difference <= 100 * std::numeric_limits<double>::epsilon() * std::max(scale, 1.0);
}

// The internal routines trust their R callers for values, not for sizes: a
// size that disagrees would read past an argument.
void check_sizes(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
                 const arma::vec& sd, const arma::mat& loadings,
                 const arma::vec& latent_mean, const arma::mat& latent_cov) {
  const arma::uword n = mu.n_elem, q = loadings.n_cols;
  // mu sets n and the columns of loadings set q; every other argument is measured against these
  // two.
  if (lower.n_elem != n || upper.n_elem != n || sd.n_elem != n || loadings.n_rows != n ||
      latent_mean.n_elem != q || latent_cov.n_rows != q || latent_cov.n_cols != q)
    Rcpp::stop("The sizes of the model's arguments disagree.");
}

}  // namespace

Problem centred_problem(const arma::vec& lower, const arma::vec& upper,
                        const arma::vec& mu, const arma::vec& sd, const arma::mat& loadings,
                        const arma::vec& latent_mean, const arma::mat& latent_cov) {
  check_sizes(lower, upper, mu, sd, loadings, latent_mean, latent_cov);
  Problem p;
  // The bounds are taken from mu before the factor means, so that a model far
  // from the origin loses no more than the rounding of its own input.
  const arma::vec factor_shift = loadings * latent_mean;
  p.centre = mu + factor_shift;
  p.root = checked_latent_root(latent_cov);
  // Example: with mu = 1e16, a factor shift of 1 and lower = 1e16 + 2, this order gives 2 - 1 = 1.
  // Subtracting the centre would give 2, since 1e16 + 1 rounds back to 1e16.
  p.model.lower = (lower - mu) - factor_shift;
  p.model.upper = (upper - mu) - factor_shift;
  p.model.sd = sd;
  p.model.shift = loadings * p.root;
  // Must come last: it reads the bounds, sd and shift set just above.
  p.model.standard = standardised_bounds(p.model);
  return p;
}

arma::mat checked_latent_root(const arma::mat& latent_cov) {
  if (!is_symmetric(latent_cov)) Rcpp::stop(not_psd(latent_cov.n_rows));
  const LatentRoot root = latent_root(latent_cov);
  if (!root.psd) Rcpp::stop(not_psd(latent_cov.n_rows));
  return root.root;
}

// Fills a, b and slopes only, not the exact flags. Bounds -1 and 3 with sd 2 and a shift of 1
// become -0.5, 1.5 and slope 0.5. The sd must be positive, as it divides everything.
StandardisedBounds standardised_bounds(const CentredModel& model) {
  StandardisedBounds bounds;
  bounds.a = model.lower / model.sd;
  bounds.b = model.upper / model.sd;
  bounds.slopes = model.shift.each_col() / model.sd;
  return bounds;
}

// One row with no columns still counts as one point, and its log weight 0 is a weight of 1, so a
// sum over the grid keeps its single term.
LatentGrid single_point_grid() {
  LatentGrid grid;
  grid.u.set_size(1, 0);
  grid.log_weight.zeros(1);
  return grid;
}

Rule rule_of(const arma::vec& nodes, const arma::vec& weights) {
  if (nodes.n_elem != weights.n_elem || nodes.n_elem == 0)
    Rcpp::stop("The rule needs as many nodes as weights, and at least one.");
  Rule rule;
  rule.nodes = nodes;
  rule.weights = weights;
  return rule;
}

std::vector<Rule> rules_of(const arma::vec& nodes, const arma::vec& weights,
                           const std::vector<int>& orders) {
  // Summed as a double, so large orders can't overflow an int before the comparison with the node
  // count.
  double total = 0;
  bool positive = true;
  for (int order : orders) {
    total += order;
    positive = positive && order > 0;
  }
  // A zero or negative order must stop here, because the unsigned index at + order - 1 below could
  // wrap round.
  if (orders.size() < 2 || !positive || nodes.n_elem != weights.n_elem ||
      total != nodes.n_elem)
    Rcpp::stop("The rules need two or more positive orders that add up to the number of "
               "nodes and of weights.");
  std::vector<Rule> rules;
  arma::uword at = 0;
  for (int order : orders) {
    // subvec includes both ends: orders 3 and 5 take elements 0 to 2, then 3 to 7.
    rules.push_back(rule_of(nodes.subvec(at, at + order - 1), weights.subvec(at, at + order - 1)));
    at += order;
  }
  return rules;
}

std::string mode_search_failed(ModeStatus status, int max_steps) {
  std::ostringstream reason;
  if (status == ModeStatus::not_finite_at_mean)
    reason << "the log-probability of the rectangle is not finite at the latent mean";
  else if (status == ModeStatus::curvature_not_finite)
    reason << "the curvature of the log-integrand is not finite";
  else
    reason << "Newton's method did not converge in " << max_steps << " steps";
  return std::string("The search for the mode of the integrand over the latent factors "
                     "failed: ") +
         reason.str() +
         ". Use a plain grid instead (`adaptive = FALSE` in truncated_moments(), or "
         "mgauss_hermite()), and check that the rectangle's probability is not zero at "
         "working precision.";
}

}  // namespace quadmom
