// The compiled path of truncated_moments() and adaptive_grid(): one
// rectangle of a factor model through the integrator. R-level wrappers check
// the arguments before they come here.
#include "bridge.h"
#include "scaled_outer.h"

namespace {

quadmom::Problem rectangle(const quadmom::Model& model, const arma::vec& lower,
                           const arma::vec& upper, const arma::vec& mu) {
  const arma::uword n = model.coordinates();
  if (lower.n_elem != n || upper.n_elem != n || mu.n_elem != n)
    Rcpp::stop(quadmom::message::model_sizes_disagree);
  return quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
}

Rcpp::NumericVector shifted(const arma::vec& centre, const arma::vec& x) {
  Rcpp::NumericVector out(centre.n_elem);
  for (arma::uword i = 0; i < centre.n_elem; ++i) out[i] = centre[i] + x[i];
  return out;
}

Rcpp::NumericMatrix r_matrix(const arma::mat& x) {
  Rcpp::NumericMatrix out(Rcpp::no_init(x.n_rows, x.n_cols));
  quadmom::detail::prefer_huge_pages(out.begin(), x.n_elem * sizeof(double));
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

// The errors of the covariance: one per element where the method gives them
// so, else the bound times scale_i scale_j, formed only when R needs it.
SEXP r_covariance_errors(const quadmom::Errors& e) {
  if (e.cov.n_elem > 0) return r_matrix(e.cov);
  return scaled_outer_matrix(e.cov_bound, e.cov_scale.memptr(), e.cov_scale.n_elem);
}

void check_bounds(const arma::vec& a, const arma::vec& b, const arma::mat& slopes) {
  if (a.n_elem != b.n_elem || slopes.n_rows != a.n_elem)
    Rcpp::stop("`a`, `b` and the rows of `slopes` must be as many.");
}

quadmom::Problem standardised(const arma::vec& a, const arma::vec& b,
                              const arma::mat& slopes) {
  check_bounds(a, b, slopes);
  quadmom::Problem p;
  p.a = a;
  p.b = b;
  p.sd.ones(a.n_elem);
  p.centre.zeros(a.n_elem);
  p.slopes = slopes;
  return p;
}

}  // namespace

// Probability (log_prob), truncated mean and covariance of the factor model,
// with estimated errors. With `order` 0 the integral aims at `tol`, over the
// rules given one after the other in `nodes` and `weights` (`orders` saying
// how many points each has; see ladder_orders(), and the rules of orders 1
// to `lower_orders` after them), the Gauss-Kronrod rules
// taking at most about `budget` evaluations. With an order, the rules are
// half that order and the order itself, and the grid is adaptive or plain,
// pruned by `prune`. With a `level` (and order 0) the rules are the sparse
// grids of that level and the two below; refuses a level above
// max_sparse_level. Without `moments` only the
// probability comes back; the work over the covariance runs on `threads`
// threads.
// Refuses a latent_cov that is not positive semi-definite and a failed mode
// search; stops at a user interrupt.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_integral(const arma::vec& lower, const arma::vec& upper,
                           const arma::vec& mu, const arma::vec& sd, const arma::mat& loadings,
                           const arma::vec& latent_mean, const arma::mat& latent_cov,
                           const arma::vec& nodes, const arma::vec& weights,
                           const std::vector<int>& orders, int lower_orders, double tol, int order, int level,
                           bool adaptive, double prune, bool moments, double budget, int threads) {
  if (!(tol > 0) || !(budget >= 0))
    Rcpp::stop(quadmom::message::bad_tol_or_budget);
  if (level < 0 || level > quadmom::limits::max_sparse_level)
    Rcpp::stop("`level` must be from 0 to %d.", quadmom::limits::max_sparse_level);
  const quadmom::bridge::Rules rules =
      quadmom::bridge::rules_of(nodes, weights, orders, lower_orders);
  const quadmom::Model model = quadmom::bridge::checked_model(sd, loadings, latent_mean, latent_cov);
  const quadmom::Problem p = rectangle(model, lower, upper, mu);
  quadmom::Settings settings;
  settings.tol = tol;
  settings.order = order;
  settings.level = level;
  settings.adaptive = adaptive;
  settings.prune = prune;
  settings.budget = budget;
  quadmom::Request request;
  request.moments = moments;
  request.threads = threads;
  quadmom::Interrupter stop(quadmom::bridge::interrupt_pending);
  const quadmom::Integral i = quadmom::bridge::integrate(p, request, rules, settings, stop);
  if (i.status != quadmom::Status::zero_probability)
    quadmom::bridge::raise(i.status, "", i.points_asked, p.dimensions(), i.failure);
  // the moments' elements NULL without them: a name added to an Rcpp::List
  // afterwards copies the list, by way of a thrown and caught exception
  Rcpp::RObject mean, cov, error_mean, error_cov;
  if (moments && i.value.mean.n_elem > 0) {
    mean = shifted(p.centre, i.value.mean);
    const arma::uword m = quadmom::covariance_size(i.value);
    Rcpp::NumericMatrix matrix(Rcpp::no_init(m, m));
    quadmom::write_covariance(i.value, matrix.begin(), threads);
    cov = matrix;
    error_mean = Rcpp::NumericVector(i.error.mean.begin(), i.error.mean.end());
    error_cov = r_covariance_errors(i.error);
  }
  return Rcpp::List::create(
      Rcpp::Named("log_prob") = i.value.log_prob, Rcpp::Named("points") = i.points,
      Rcpp::Named("evaluations") = i.evaluations, Rcpp::Named("method") = i.method,
      Rcpp::Named("order") = i.order > 0 ? i.order : NA_INTEGER,
      Rcpp::Named("converged") = i.termination == quadmom::Termination::converged,
      Rcpp::Named("budget_spent") = i.termination == quadmom::Termination::budget,
      Rcpp::Named("error_prob_relative") = i.error.prob_relative,
      Rcpp::Named("error_log_prob") = i.error.log_prob,
      Rcpp::Named("scaled_error") = i.error.scaled, Rcpp::Named("mean") = mean,
      Rcpp::Named("cov") = cov, Rcpp::Named("error_mean") = error_mean,
      Rcpp::Named("error_cov") = error_cov);
}

// The adaptive grid over the factors f = latent_mean + root u, with weights on
// the linear scale, as adaptive_grid() returns it.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_adaptive_grid(const arma::vec& lower, const arma::vec& upper,
                                const arma::vec& mu, const arma::vec& sd,
                                const arma::mat& loadings, const arma::vec& latent_mean,
                                const arma::mat& latent_cov, const arma::vec& rule_nodes,
                                const arma::vec& rule_weights, double prune) {
  const quadmom::Model model = quadmom::bridge::checked_model(sd, loadings, latent_mean, latent_cov);
  const quadmom::Problem p = rectangle(model, lower, upper, mu);
  quadmom::Interrupter stop(quadmom::bridge::interrupt_pending);
  if (rule_nodes.n_elem != rule_weights.n_elem || rule_nodes.n_elem == 0)
    Rcpp::stop("The rule needs as many nodes as weights, and at least one.");
  quadmom::LatentGrid grid;
  if (p.dimensions() == 0) {
    grid = quadmom::single_point_grid();
  } else {
    const quadmom::Mode mode = quadmom::latent_mode(p);
    quadmom::bridge::raise(mode.status);
    quadmom::Rule rule;
    rule.nodes = rule_nodes;
    rule.weights = rule_weights;
    if (!quadmom::adaptive_grid(rule, mode, prune, grid, stop))
      quadmom::bridge::raise(quadmom::Status::interrupted);
  }
  arma::mat nodes = grid.u * model.root.t();
  if (nodes.n_rows > 0) nodes.each_row() += latent_mean.t();
  return Rcpp::List::create(Rcpp::Named("nodes") = nodes,
                            Rcpp::Named("weights") = arma::mat(arma::exp(grid.log_weight)));
}

// The orders of the rules that an integral to a tolerance over r factors
// climbs, from `start`.
// [[Rcpp::export(rng = false)]]
std::vector<int> ladder_orders(int start, int r, int max_order) {
  return quadmom::ladder_orders(start, r, 1e4, max_order);
}

// The pieces of the adaptive grid on their own, for tests: the mode search,
// the curvature of the log-integrand and the log interval probabilities.
// [[Rcpp::export(rng = false)]]
Rcpp::List latent_mode_search(const arma::vec& a, const arma::vec& b,
                              const arma::mat& slopes, int max_steps) {
  const quadmom::Mode mode = quadmom::latent_mode(standardised(a, b, slopes), max_steps);
  if (mode.status != quadmom::Status::done)
    Rcpp::stop(quadmom::bridge::mode_search_failed(mode.status, max_steps));
  return Rcpp::List::create(
      Rcpp::Named("u") = Rcpp::NumericVector(mode.u.begin(), mode.u.end()),
      Rcpp::Named("curvature") = mode.curvature);
}

// [[Rcpp::export(rng = false)]]
arma::mat latent_curvature(const arma::vec& a, const arma::vec& b, const arma::mat& slopes,
                           const arma::vec& u) {
  check_bounds(a, b, slopes);
  if (u.n_elem != slopes.n_cols) Rcpp::stop("`u` needs one element per column of `slopes`.");
  return quadmom::integrand_curvature(standardised(a, b, slopes), u);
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
