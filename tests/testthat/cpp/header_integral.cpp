// A package that takes quadmom's integrator through LinkingTo: one
// observation's log-likelihood and score, with the Gauss-Hermite rules
// handed over from R.
// [[Rcpp::depends(RcppArmadillo, quadmom)]]
#include <RcppArmadillo.h>

#include <quadmom/quadmom.h>

namespace {

// Rules as R lists of "nodes" and "weights".
std::vector<quadmom::Rule> rules_from(const Rcpp::List& list) {
  std::vector<quadmom::Rule> rules;
  for (R_xlen_t k = 0; k < list.size(); ++k) {
    const Rcpp::List rule = list[k];
    rules.push_back({Rcpp::as<arma::vec>(rule["nodes"]), Rcpp::as<arma::vec>(rule["weights"])});
  }
  return rules;
}

// The model with independent standard normal factors.
quadmom::Status standard_model(const arma::vec& sd, const arma::mat& loadings,
                               quadmom::Model& model) {
  const arma::uword q = loadings.n_cols;
  const quadmom::Eigen identity{arma::ones(q), arma::eye(q, q)};
  return quadmom::make_model(sd, loadings, arma::zeros(q), arma::eye(q, q), identity, model);
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List header_loglik(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
                         const arma::vec& sd, const arma::mat& loadings, double tol,
                         const Rcpp::List& ladder, const Rcpp::List& lower_rules) {
  quadmom::Model model;
  if (standard_model(sd, loadings, model) != quadmom::Status::done) Rcpp::stop("no model");
  const quadmom::Problem p =
      quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  quadmom::Request request;
  request.score = true;
  quadmom::Settings settings;
  settings.tol = tol;
  quadmom::Interrupter never;
  const quadmom::Integral i = quadmom::integrate(p, request, rules_from(ladder),
                                                 rules_from(lower_rules), settings, never);
  if (i.status != quadmom::Status::done) Rcpp::stop("not done");
  const arma::uword n = model.coordinates();
  return Rcpp::List::create(
      Rcpp::Named("log_prob") = i.value.log_prob, Rcpp::Named("error") = i.error.log_prob,
      Rcpp::Named("d_mu") = Rcpp::NumericVector(i.value.score.begin(),
                                                i.value.score.begin() + n),
      Rcpp::Named("method") = i.method);
}

// The classical sparse grid of `level` over r factors at the origin with unit
// curvature, as N(0, I) sees it: its points (rows) and signed weights.
// [[Rcpp::export]]
Rcpp::List header_sparse_grid(int r, int level) {
  quadmom::Mode standard;
  standard.u.zeros(r);
  standard.curvature.eye(r, r);
  const quadmom::LatentGrid grid =
      quadmom::sparse_grid(quadmom::smolyak_indices(r, level), standard);
  return Rcpp::List::create(Rcpp::Named("points") = grid.u,
                            Rcpp::Named("weights") = arma::vec(grid.sign % arma::exp(grid.log_weight)));
}

namespace {

const char* termination_name(quadmom::Termination t) {
  switch (t) {
    case quadmom::Termination::converged: return "converged";
    case quadmom::Termination::budget: return "budget";
    case quadmom::Termination::rounding_floor: return "rounding_floor";
    case quadmom::Termination::interrupted: return "interrupted";
    default: return "failed";
  }
}

// Closed-form integrals over the unit interval or square, by name.
struct Case {
  arma::uword fdim, r;
  void (*f)(const arma::mat&, arma::mat&);
};

void polynomial_root_exp(const arma::mat& x, arma::mat& v) {
  v.row(0) = arma::square(x.row(0));
  v.row(1) = arma::sqrt(x.row(0));
  v.row(2) = arma::exp(x.row(0));
}
void product_exp(const arma::mat& x, arma::mat& v) {
  v.row(0) = x.row(0) % x.row(1);
  v.row(1) = arma::exp(-x.row(0) - x.row(1));
}
void triangle(const arma::mat& x, arma::mat& v) {
  for (arma::uword k = 0; k < x.n_cols; ++k) v(0, k) = x(0, k) + x(1, k) < 1 ? 1.0 : 0.0;
}
void inverse_root(const arma::mat& x, arma::mat& v) { v.row(0) = 1 / arma::sqrt(x.row(0)); }

}  // namespace

// The generic nested rules on a closed-form integral: "smooth" (x^2, sqrt x,
// e^x over (0, 1)), "square" (xy and e^-(x+y) over the unit square),
// "triangle" (the indicator of x + y < 1, its edge given as a cut),
// "singular" (1 / sqrt x, to a tolerance of 0). `budget` caps the
// evaluations; `stopped` starts with the Interrupter stopped.
// [[Rcpp::export]]
Rcpp::List header_kronrod(std::string name, double relative, double budget, bool stopped) {
  const Case c = name == "smooth"     ? Case{3, 1, polynomial_root_exp}
                 : name == "square"   ? Case{2, 2, product_exp}
                 : name == "triangle" ? Case{1, 2, triangle}
                                      : Case{1, 1, inverse_root};
  const bool edge = name == "triangle";
  auto cuts = [edge](arma::uword d, const arma::vec& outer) {
    if (edge && d == 1 && outer[0] > 0 && outer[0] < 1) return std::vector<double>{0, 1 - outer[0], 1};
    return std::vector<double>{0, 1};
  };
  auto integrand = [&c](const arma::mat& x, arma::mat& values) { c.f(x, values); };
  quadmom::KronrodSettings settings;
  settings.relative = relative;
  settings.inner_relative = relative / 10;
  settings.budget = budget;
  quadmom::Interrupter stop;
  if (stopped) stop.stop();
  const quadmom::KronrodIntegral i =
      quadmom::nested_kronrod(integrand, c.fdim, c.r, cuts, settings, stop);
  return Rcpp::List::create(Rcpp::Named("value") = Rcpp::NumericVector(i.value.begin(), i.value.end()),
                            Rcpp::Named("error") = Rcpp::NumericVector(i.error.begin(), i.error.end()),
                            Rcpp::Named("evaluations") = i.evaluations,
                            Rcpp::Named("termination") = termination_name(i.termination));
}

// integrate()'s status for arguments it cannot use: "one_rule" (a single
// rule), "empty_rule" (a rule without nodes), "lower_gap" (lower rules not of
// orders 1, 2, ...), "bad_problem" (a problem whose slopes do not fit its
// coordinates, which the linear algebra refuses). `ladder` holds two rules,
// `lower_rules` those of orders 1 to 3.
// [[Rcpp::export]]
std::string header_status(std::string name, const Rcpp::List& ladder,
                          const Rcpp::List& lower_rules) {
  quadmom::Model model;
  arma::mat loadings(2, 1);
  loadings.fill(0.5);
  standard_model(arma::ones(2), loadings, model);
  const arma::vec lower{-1, -1}, upper{1, 1}, mu{0, 0};
  quadmom::Problem p = quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  std::vector<quadmom::Rule> rules = rules_from(ladder), below = rules_from(lower_rules);
  if (name == "one_rule") rules.pop_back();
  if (name == "empty_rule") rules[0] = quadmom::Rule();
  if (name == "lower_gap") below.erase(below.begin() + 1);
  if (name == "bad_problem") p.slopes.set_size(1, 3);
  quadmom::Interrupter never;
  const quadmom::Integral i = quadmom::integrate(p, quadmom::Request(), rules, below,
                                                 quadmom::Settings(), never);
  switch (i.status) {
    case quadmom::Status::done: return "done";
    case quadmom::Status::invalid_arguments: return "invalid_arguments";
    case quadmom::Status::failed: return i.failure.empty() ? "failed" : "failed with a message";
    default: return "other";
  }
}

// erfc over an array, through the vector routine of this machine where
// `vector` allows it and there is one.
// [[Rcpp::export]]
Rcpp::NumericVector header_erfc(const Rcpp::NumericVector& x, bool vector) {
  Rcpp::NumericVector y(x.size());
  quadmom::erfc_array(x.begin(), y.begin(), x.size(), vector);
  return y;
}

// [[Rcpp::export]]
bool header_has_vector_erfc() { return quadmom::has_vector_erfc(); }

// exp over an array, as header_erfc() does erfc.
// [[Rcpp::export]]
Rcpp::NumericVector header_exp(const Rcpp::NumericVector& x, bool vector) {
  Rcpp::NumericVector y(x.size());
  quadmom::exp_array(x.begin(), y.begin(), x.size(), vector);
  return y;
}

// [[Rcpp::export]]
bool header_has_vector_exp() { return quadmom::has_vector_exp(); }

// log over an array, as header_erfc() does erfc.
// [[Rcpp::export]]
Rcpp::NumericVector header_log(const Rcpp::NumericVector& x, bool vector) {
  Rcpp::NumericVector y(x.size());
  quadmom::log_array(x.begin(), y.begin(), x.size(), vector);
  return y;
}

// [[Rcpp::export]]
bool header_has_vector_log() { return quadmom::has_vector_log(); }

// Whether each interval (a_i, b_i) is narrow, by the quick test and by the
// estimate of the loss alone.
// [[Rcpp::export]]
Rcpp::LogicalMatrix header_is_narrow(const Rcpp::NumericVector& a, const Rcpp::NumericVector& b) {
  Rcpp::LogicalMatrix out(a.size(), 2);
  for (R_xlen_t i = 0; i < a.size(); ++i) {
    out(i, 0) = quadmom::detail::is_narrow(a[i], b[i]);
    out(i, 1) = quadmom::detail::may_be_narrow(a[i], b[i]) &&
                quadmom::normal::closed_form_loss(a[i], b[i]) > quadmom::normal::narrow_loss;
  }
  return out;
}

// Whether each interval (a_i, b_i) takes the closed-form ratios, as a run of
// points decides it over its arrays and by the rule stated plainly: neither
// bound in the tail, and a plain probability, or one on the linear scale of
// an interval that is not narrow.
// [[Rcpp::export]]
Rcpp::LogicalMatrix header_closed_form_ratios(const Rcpp::NumericVector& a,
                                              const Rcpp::NumericVector& b) {
  const R_xlen_t n = a.size();
  std::vector<double> p(n), zero(n, 0.0);
  std::vector<unsigned char> plain(n), closed(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    p[i] = quadmom::normal::interval_probability(a[i], b[i]);
    plain[i] = quadmom::is_plain_probability(a[i], b[i], p[i]);
  }
  quadmom::detail::closed_form_ratios_of(a.begin(), b.begin(), zero.data(), p.data(),
                                         plain.data(), n, closed.data());
  Rcpp::LogicalMatrix out(n, 2);
  for (R_xlen_t i = 0; i < n; ++i) {
    out(i, 0) = closed[i] != 0;
    const double from = quadmom::normal::tail_fraction_from;
    out(i, 1) = a[i] < from && b[i] > -from &&
                (plain[i] || (p[i] >= quadmom::normal::smallest_linear_probability &&
                              !quadmom::detail::is_narrow(a[i], b[i])));
  }
  return out;
}

// One observation's log probability, moments and score on the adaptive grid
// of the rules `ladder` (10 and 20) of one factor, with erfc's vector path
// allowed or not.
// [[Rcpp::export]]
Rcpp::List header_sums(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
                       const arma::vec& sd, const arma::mat& loadings, bool vector_erfc,
                       const Rcpp::List& ladder) {
  quadmom::Model model;
  standard_model(sd, loadings, model);
  const std::vector<quadmom::Rule> rules = rules_from(ladder);
  const quadmom::Problem p =
      quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  quadmom::Request request;
  request.moments = request.score = true;
  request.vector_erfc = vector_erfc;
  quadmom::Settings settings;
  settings.order = 20;
  quadmom::Interrupter never;
  const quadmom::Integral i = quadmom::integrate(p, request, rules, {}, settings, never);
  if (i.status != quadmom::Status::done) Rcpp::stop("not done");
  return Rcpp::List::create(Rcpp::Named("log_prob") = i.value.log_prob,
                            Rcpp::Named("mean") = i.value.mean,
                            Rcpp::Named("cov") = quadmom::covariance(i.value),
                            Rcpp::Named("score") = i.value.score);
}

// The log probability, means and covariance over the tensor grid of `rule`
// for the standard normal factors, summed at once and in `chunks` pieces of
// the grid; with `signed_weights`, every seventh weight made negative.
// [[Rcpp::export]]
Rcpp::List header_chunked_sums(const arma::vec& lower, const arma::vec& upper,
                               const arma::vec& mu, const arma::vec& sd,
                               const arma::mat& loadings, const Rcpp::List& rule, int chunks,
                               bool signed_weights) {
  quadmom::Model model;
  standard_model(sd, loadings, model);
  const quadmom::Problem p =
      quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  quadmom::Request request;
  request.moments = true;
  quadmom::Interrupter never;
  quadmom::LatentGrid grid;
  quadmom::plain_grid(rules_from(rule)[0], loadings.n_cols, 0.0, grid, never);
  const arma::uword points = grid.u.n_rows;
  if (signed_weights) {
    grid.sign.ones(points);
    for (arma::uword k = 3; k < points; k += 7) grid.sign[k] = -1.0;
  }
  const auto sums = [&](int pieces) {
    quadmom::Accumulator sums(p, request, signed_weights ? 0 : points);
    for (int k = 0; k < pieces; ++k) sums.add(grid, k * points / pieces, (k + 1) * points / pieces);
    const quadmom::Summary s = sums.take();
    return Rcpp::List::create(Rcpp::Named("log_prob") = s.log_prob, Rcpp::Named("mean") = s.mean,
                              Rcpp::Named("cov") = quadmom::covariance(s));
  };
  return Rcpp::List::create(Rcpp::Named("whole") = sums(1), Rcpp::Named("chunks") = sums(chunks));
}

// Each point of the tensor grid of `rule` on its own, with moments, the
// factors and the score: its terms as each_point() gives them for the whole
// grid at once, and as a sum of that one point.
// [[Rcpp::export]]
Rcpp::List header_point_terms(const arma::vec& lower, const arma::vec& upper,
                              const arma::vec& mu, const arma::vec& sd,
                              const arma::mat& loadings, const Rcpp::List& rule) {
  quadmom::Model model;
  standard_model(sd, loadings, model);
  const quadmom::Problem p =
      quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  quadmom::Request request;
  request.moments = request.factors = request.score = true;
  quadmom::Interrupter never;
  quadmom::LatentGrid grid;
  quadmom::plain_grid(rules_from(rule)[0], loadings.n_cols, 0.0, grid, never);
  const arma::uword points = grid.u.n_rows;
  quadmom::Accumulator all(p, request, 1);
  arma::vec log_weight;
  arma::mat means, variances, scores;
  all.each_point(grid, 0, points, log_weight, means, variances, scores);
  arma::vec one_log_prob(points);
  arma::mat one_means(means.n_rows, points), one_variances(means.n_rows, points),
      one_scores(scores.n_rows, points);
  for (arma::uword k = 0; k < points; ++k) {
    quadmom::Accumulator one(p, request, 1);
    one.add(grid, k, k + 1);
    const quadmom::Summary s = one.take();
    one_log_prob[k] = s.log_prob;
    one_means.col(k) = s.mean;
    one_variances.col(k) = quadmom::covariance_diagonal(s);
    one_scores.col(k) = s.score;
  }
  variances.resize(means.n_rows, points);
  return Rcpp::List::create(
      Rcpp::Named("batch") = Rcpp::List::create(log_weight, means, variances, scores),
      Rcpp::Named("one") = Rcpp::List::create(one_log_prob, one_means, one_variances,
                                              one_scores));
}
