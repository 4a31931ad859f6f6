// The compiled path of truncated_moments() and adaptive_grid(): the latent
// grid, the log-scale probability and the truncated mean and covariance in
// one call. R-level wrappers check the arguments before they come here.
#include <cmath>

#include "factor_kernel.h"
#include "latent.h"
#include "normal.h"

namespace {

using quadmom::LatentGrid;

const int max_mode_steps = 100;

std::string mode_search_failed(quadmom::ModeStatus status, int max_steps) {
  std::ostringstream reason;
  if (status == quadmom::ModeStatus::not_finite_at_mean)
    reason << "the log-probability of the rectangle is not finite at the latent mean";
  else if (status == quadmom::ModeStatus::curvature_not_finite)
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

std::string not_psd(arma::uword q) {
  std::ostringstream out;
  out << "`latent_cov` must be a symmetric positive semi-definite " << q << " x " << q
      << " matrix.";
  return out.str();
}

// Symmetric up to a relative mean difference of 100 eps, as isSymmetric()
// judges it.
bool is_symmetric(const arma::mat& x) {
  const double scale = arma::accu(arma::abs(x));
  const double difference = arma::accu(arma::abs(x - x.t()));
  return difference <= 100 * std::numeric_limits<double>::epsilon() * std::max(scale, 1.0);
}

// The model centred at its marginal mean mu + loadings latent_mean, the root
// of latent_cov and the grid over the whitened factors.
struct Problem {
  arma::vec centre;
  arma::mat root;
  quadmom::CentredModel model;
  LatentGrid grid;
};

Problem set_up(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
               const arma::vec& sd, const arma::mat& loadings,
               const arma::vec& latent_mean, const arma::mat& latent_cov,
               const quadmom::Rule& rule, double prune, bool adaptive) {
  if (!is_symmetric(latent_cov)) Rcpp::stop(not_psd(latent_cov.n_rows));
  const quadmom::LatentRoot root = quadmom::latent_root(latent_cov);
  if (!root.psd) Rcpp::stop(not_psd(latent_cov.n_rows));

  Problem p;
  // The bounds are taken from mu before the factor means, so that a model far
  // from the origin loses no more than the rounding of its own input.
  const arma::vec factor_shift = loadings * latent_mean;
  p.centre = mu + factor_shift;
  p.root = root.root;
  p.model.lower = (lower - mu) - factor_shift;
  p.model.upper = (upper - mu) - factor_shift;
  p.model.sd = sd;
  p.model.shift = loadings * p.root;

  const arma::uword r = p.root.n_cols;
  if (r == 0) {
    p.grid.u.set_size(1, 0);
    p.grid.log_weight.zeros(1);
  } else if (!adaptive) {
    p.grid = quadmom::plain_grid(rule, r, prune);
  } else {
    quadmom::StandardisedBounds bounds;
    bounds.a = p.model.lower / sd;
    bounds.b = p.model.upper / sd;
    bounds.slopes = p.model.shift.each_col() / sd;
    const quadmom::Mode mode = quadmom::latent_mode(bounds, max_mode_steps);
    if (mode.status != quadmom::ModeStatus::found)
      Rcpp::stop(mode_search_failed(mode.status, max_mode_steps));
    p.grid = quadmom::adaptive_grid(rule, mode, prune);
  }
  return p;
}

quadmom::Rule rule_of(const arma::vec& nodes, const arma::vec& weights) {
  quadmom::Rule rule;
  rule.nodes = nodes;
  rule.weights = weights;
  return rule;
}

}  // namespace

// Probability (log_prob), truncated mean and covariance of the factor model
// by quadrature over its latent grid. `rule_nodes` and `rule_weights` are the
// univariate Gauss-Hermite rule for the standard normal density. Without
// `moments` only log_prob and the number of points come back. Refuses a
// latent_cov that is not positive semi-definite and a failed mode search;
// the arguments are otherwise taken as checked by truncated_moments().
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_moments(const arma::vec& lower, const arma::vec& upper,
                          const arma::vec& mu, const arma::vec& sd,
                          const arma::mat& loadings, const arma::vec& latent_mean,
                          const arma::mat& latent_cov, const arma::vec& rule_nodes,
                          const arma::vec& rule_weights, double prune, bool adaptive,
                          bool moments) {
  const Problem p = set_up(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                           rule_of(rule_nodes, rule_weights), prune, adaptive);
  const arma::uword n = mu.n_elem;
  const arma::uword points = p.grid.u.n_rows;
  Rcpp::NumericMatrix cov(Rcpp::no_init(moments ? n : 0, moments ? n : 0));
  quadmom::PointSummary summary(n, moments, cov.begin());
  // a chunk's means and variances take up to 2^22 doubles each
  quadmom::for_point_chunks(points, n,
                            [&](arma::uword from, arma::uword to) {
                              quadmom::summarise_points(p.model, p.grid, from, to, summary);
                              return true;
                            },
                            moments ? 4194304.0 : 1048576.0);
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("log_prob") = summary.log_total,
                                      Rcpp::Named("points") = static_cast<double>(points));
  if (!moments || summary.empty) return out;
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword k = 0; k < i; ++k) summary.scatter.at(i, k) = summary.scatter.at(k, i);
    summary.scatter.at(i, i) += summary.variance[i];
  }
  out["mean"] = Rcpp::NumericVector(p.centre.begin(), p.centre.end()) +
                Rcpp::NumericVector(summary.mean.begin(), summary.mean.end());
  out["cov"] = cov;
  return out;
}

// The adaptive grid over the factors f = latent_mean + root u, with weights on
// the linear scale, as adaptive_grid() returns it.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_adaptive_grid(const arma::vec& lower, const arma::vec& upper,
                                const arma::vec& mu, const arma::vec& sd,
                                const arma::mat& loadings, const arma::vec& latent_mean,
                                const arma::mat& latent_cov, const arma::vec& rule_nodes,
                                const arma::vec& rule_weights, double prune) {
  const Problem p = set_up(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                           rule_of(rule_nodes, rule_weights), prune, true);
  arma::mat nodes = p.grid.u * p.root.t();
  if (nodes.n_rows > 0) nodes.each_row() += latent_mean.t();
  return Rcpp::List::create(Rcpp::Named("nodes") = nodes,
                            Rcpp::Named("weights") = arma::mat(arma::exp(p.grid.log_weight)));
}

// The pieces of the adaptive grid on their own, for tests: the mode search,
// the curvature of the log-integrand and the log interval probabilities.
// [[Rcpp::export(rng = false)]]
Rcpp::List latent_mode_search(const arma::vec& a, const arma::vec& b,
                              const arma::mat& slopes, int max_steps) {
  const quadmom::Mode mode = quadmom::latent_mode({a, b, slopes}, max_steps);
  if (mode.status != quadmom::ModeStatus::found)
    Rcpp::stop(mode_search_failed(mode.status, max_steps));
  return Rcpp::List::create(
      Rcpp::Named("u") = Rcpp::NumericVector(mode.u.begin(), mode.u.end()),
      Rcpp::Named("curvature") = mode.curvature);
}

// [[Rcpp::export(rng = false)]]
arma::mat latent_curvature(const arma::vec& a, const arma::vec& b, const arma::mat& slopes,
                           const arma::vec& u) {
  return quadmom::integrand_curvature({a, b, slopes}, u);
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector log_interval_probabilities(const Rcpp::NumericVector& lo,
                                               const Rcpp::NumericVector& hi) {
  if (lo.size() != hi.size()) Rcpp::stop("`lo` and `hi` must have the same length.");
  Rcpp::NumericVector out(lo.size());
  for (R_xlen_t i = 0; i < lo.size(); ++i)
    out[i] = quadmom::normal::log_interval_probability(lo[i], hi[i]);
  return out;
}
