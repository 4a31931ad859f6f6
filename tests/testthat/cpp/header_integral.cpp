// A package that takes quadmom's integrator through LinkingTo: one
// observation's log-likelihood and score, and the Gauss-Hermite rule.
// [[Rcpp::depends(RcppArmadillo, quadmom)]]
#include <RcppArmadillo.h>

#include <quadmom/quadmom.h>

// [[Rcpp::export]]
Rcpp::List header_loglik(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
                         const arma::vec& sd, const arma::mat& loadings, double tol) {
  quadmom::Model model;
  const arma::uword q = loadings.n_cols;
  if (quadmom::make_model(sd, loadings, arma::zeros(q), arma::eye(q, q), model) !=
      quadmom::Status::done)
    Rcpp::stop("no model");
  std::vector<quadmom::Rule> rules;
  for (int order : quadmom::ladder_orders(20, static_cast<int>(model.dimensions())))
    rules.push_back(quadmom::hermite_rule(order));
  const quadmom::Problem p =
      quadmom::observation(model, lower.memptr(), upper.memptr(), mu.memptr());
  quadmom::Request request;
  request.score = true;
  quadmom::Settings settings;
  settings.tol = tol;
  quadmom::Interrupter never;
  const quadmom::Integral i = quadmom::integrate(p, request, rules, settings, never);
  if (i.status != quadmom::Status::done) Rcpp::stop("not done");
  const arma::uword n = model.coordinates();
  return Rcpp::List::create(
      Rcpp::Named("log_prob") = i.value.log_prob, Rcpp::Named("error") = i.error.log_prob,
      Rcpp::Named("d_mu") = Rcpp::NumericVector(i.value.score.begin(),
                                                i.value.score.begin() + n),
      Rcpp::Named("method") = i.method);
}

// [[Rcpp::export]]
Rcpp::List header_rule(int n) {
  const quadmom::Rule rule = quadmom::hermite_rule(n);
  return Rcpp::List::create(
      Rcpp::Named("nodes") = Rcpp::NumericVector(rule.nodes.begin(), rule.nodes.end()),
      Rcpp::Named("weights") = Rcpp::NumericVector(rule.weights.begin(), rule.weights.end()));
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
