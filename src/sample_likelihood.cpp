// The compiled path of factor_loglik() and conditional_moments(): every
// observation on its own adaptive grid, on OpenMP threads, with the results
// written into R arrays allocated before the threads start.
#ifdef _OPENMP
#include <omp.h>
#endif

#include "observations.h"
#include "problem.h"

namespace {

void check_sample_sizes(const arma::mat& lower, const arma::mat& upper, const arma::mat& mu,
                        const arma::vec& sd, const arma::mat& loadings,
                        const arma::vec& latent_mean, const arma::mat& latent_cov) {
  const arma::uword n = sd.n_elem, q = loadings.n_cols;
  if (lower.n_cols != n || upper.n_cols != n || mu.n_cols != n ||
      upper.n_rows != lower.n_rows || mu.n_rows != lower.n_rows || loadings.n_rows != n ||
      latent_mean.n_elem != q || latent_cov.n_rows != q || latent_cov.n_cols != q)
    Rcpp::stop("The sizes of the model's arguments disagree.");
}

Rcpp::NumericVector array_of(arma::uword a, arma::uword b, arma::uword c) {
  Rcpp::NumericVector out(a * b * c);
  out.attr("dim") = Rcpp::IntegerVector::create(a, b, c);
  return out;
}

std::string failure_message(quadmom::ObservationStatus status, arma::uword row) {
  std::ostringstream out;
  out << "Row " << row + 1 << " of `lower` and `upper`: ";
  switch (status) {
    case quadmom::ObservationStatus::mode_not_finite_at_mean:
      out << quadmom::mode_search_failed(quadmom::ModeStatus::not_finite_at_mean,
                                         quadmom::max_mode_steps);
      break;
    case quadmom::ObservationStatus::mode_curvature_not_finite:
      out << quadmom::mode_search_failed(quadmom::ModeStatus::curvature_not_finite,
                                         quadmom::max_mode_steps);
      break;
    case quadmom::ObservationStatus::mode_no_convergence:
      out << quadmom::mode_search_failed(quadmom::ModeStatus::no_convergence,
                                         quadmom::max_mode_steps);
      break;
    case quadmom::ObservationStatus::zero_probability:
      out << "the data have probability zero at working precision; their score and "
             "conditional moments are undefined.";
      break;
    default:
      out << "the computation failed (out of memory?).";
  }
  return out.str();
}

}  // namespace

// Log-likelihood contributions of the rows of `lower` and `upper` (N x n;
// lower == upper marks an exact value), with their derivatives (`score`) or
// the conditional moments given each row (`moments`). `mu` is N x n. Runs
// on `threads` OpenMP threads; the results do not depend on their number.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_observations(const arma::mat& lower, const arma::mat& upper,
                               const arma::mat& mu, const arma::vec& sd,
                               const arma::mat& loadings, const arma::vec& latent_mean,
                               const arma::mat& latent_cov, const arma::vec& rule_nodes,
                               const arma::vec& rule_weights, bool score, bool moments,
                               int threads) {
  check_sample_sizes(lower, upper, mu, sd, loadings, latent_mean, latent_cov);
  quadmom::SampleModel model;
  model.sd = sd;
  model.loadings = loadings;
  model.latent_mean = latent_mean;
  model.root = quadmom::checked_latent_root(latent_cov);
  model.factor_shift = loadings * latent_mean;
  model.standard_slopes = loadings * model.root;
  model.standard_slopes.each_col() /= sd;
  model.rule = quadmom::rule_of(rule_nodes, rule_weights);
  const arma::uword N = lower.n_rows, n = sd.n_elem, q = loadings.n_cols;
  const quadmom::SampleData data{lower.memptr(), upper.memptr(), mu.memptr(), N};

  Rcpp::NumericVector loglik(N);
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("loglik") = loglik);
  quadmom::SampleOutput slots;
  slots.loglik = loglik.begin();
  if (score) {
    Rcpp::NumericMatrix d_mu(N, n), d_sd(N, n), d_lower(N, n), d_upper(N, n),
        d_latent_mean(N, q);
    Rcpp::NumericVector d_loadings = array_of(N, n, q);
    slots.d_mu = d_mu.begin();
    slots.d_sd = d_sd.begin();
    slots.d_lower = d_lower.begin();
    slots.d_upper = d_upper.begin();
    slots.d_loadings = d_loadings.begin();
    slots.d_latent_mean = d_latent_mean.begin();
    out["score"] = Rcpp::List::create(
        Rcpp::Named("mu") = d_mu, Rcpp::Named("sd") = d_sd, Rcpp::Named("lower") = d_lower,
        Rcpp::Named("upper") = d_upper, Rcpp::Named("loadings") = d_loadings,
        Rcpp::Named("latent_mean") = d_latent_mean);
  }
  if (moments) {
    Rcpp::NumericMatrix mean(N, n), factor_mean(N, q);
    Rcpp::NumericVector cov = array_of(n, n, N), factor_cov = array_of(q, q, N);
    slots.mean = mean.begin();
    slots.cov = cov.begin();
    slots.factor_mean = factor_mean.begin();
    slots.factor_cov = factor_cov.begin();
    out["moments"] = Rcpp::List::create(
        Rcpp::Named("mean") = mean, Rcpp::Named("cov") = cov,
        Rcpp::Named("factor_mean") = factor_mean, Rcpp::Named("factor_cov") = factor_cov);
  }

#ifdef _OPENMP
  // more threads than observations, or than any machine has, only cost their
  // start-up
  threads = static_cast<int>(
      std::max<arma::uword>(1, std::min<arma::uword>(std::min<arma::uword>(N, 1024),
                                                     threads < 1 ? 1 : threads)));
#else
  (void)threads;
#endif
  std::vector<quadmom::ObservationStatus> status(N, quadmom::ObservationStatus::done);
  // a few thousand observations between looks for an interrupt
  const arma::uword chunk = 2048;
  for (arma::uword from = 0; from < N; from += chunk) {
    const int to = static_cast<int>(std::min(N, from + chunk));
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8)
#endif
    for (int j = static_cast<int>(from); j < to; ++j)
      status[j] = quadmom::evaluate_observation(model, data, j, slots);
    if (static_cast<arma::uword>(to) < N) Rcpp::checkUserInterrupt();
  }
  for (arma::uword j = 0; j < N; ++j)
    if (status[j] != quadmom::ObservationStatus::done)
      Rcpp::stop(failure_message(status[j], j));
  return out;
}
