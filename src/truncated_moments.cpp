// The compiled path of truncated_moments() and adaptive_grid(): the latent
// grid, the log-scale probability and the truncated mean and covariance in
// one call. R-level wrappers check the arguments before they come here.
#include <cmath>

#include "factor_kernel.h"
#include "normal.h"
#include "problem.h"

namespace {

// The problem with its grid over the whitened factors: a single point when
// latent_cov is zero, else the plain grid or the adaptive one.
quadmom::Problem set_up(const arma::vec& lower, const arma::vec& upper,
                        const arma::vec& mu, const arma::vec& sd, const arma::mat& loadings,
                        const arma::vec& latent_mean, const arma::mat& latent_cov,
                        const quadmom::Rule& rule, double prune, bool adaptive) {
  quadmom::Problem p =
      quadmom::centred_problem(lower, upper, mu, sd, loadings, latent_mean, latent_cov);
  const arma::uword r = p.root.n_cols;
  if (r == 0) {
    p.grid = quadmom::single_point_grid();
  } else if (!adaptive) {
    p.grid = quadmom::plain_grid(rule, r, prune);
  } else {
    const quadmom::Mode mode =
        quadmom::latent_mode(p.model.standard, quadmom::max_mode_steps);
    if (mode.status != quadmom::ModeStatus::found)
      Rcpp::stop(quadmom::mode_search_failed(mode.status, quadmom::max_mode_steps));
    p.grid = quadmom::adaptive_grid(rule, mode, prune);
  }
  return p;
}

void check_bounds(const arma::vec& a, const arma::vec& b, const arma::mat& slopes) {
  if (a.n_elem != b.n_elem || slopes.n_rows != a.n_elem)
    Rcpp::stop("`a`, `b` and the rows of `slopes` must be as many.");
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
  const quadmom::Problem p = set_up(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                           quadmom::rule_of(rule_nodes, rule_weights), prune, adaptive);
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
  const quadmom::Problem p = set_up(lower, upper, mu, sd, loadings, latent_mean, latent_cov,
                           quadmom::rule_of(rule_nodes, rule_weights), prune, true);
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
  check_bounds(a, b, slopes);
  const quadmom::Mode mode = quadmom::latent_mode({a, b, slopes}, max_steps);
  if (mode.status != quadmom::ModeStatus::found)
    Rcpp::stop(quadmom::mode_search_failed(mode.status, max_steps));
  return Rcpp::List::create(
      Rcpp::Named("u") = Rcpp::NumericVector(mode.u.begin(), mode.u.end()),
      Rcpp::Named("curvature") = mode.curvature);
}

// [[Rcpp::export(rng = false)]]
arma::mat latent_curvature(const arma::vec& a, const arma::vec& b, const arma::mat& slopes,
                           const arma::vec& u) {
  check_bounds(a, b, slopes);
  if (u.n_elem != slopes.n_cols) Rcpp::stop("`u` needs one element per column of `slopes`.");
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
