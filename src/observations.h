// Factor models fitted to many observations: for each observation (one row
// of the bounds), the log-likelihood, its derivatives and the conditional
// moments given the data, over an adaptive grid of its own. Pure functions of
// one observation each, free of R, so that observations can run on threads.
#ifndef QUADMOM_OBSERVATIONS_H
#define QUADMOM_OBSERVATIONS_H

#include "latent.h"

namespace quadmom {

// What all observations share: the coordinates' sd and loadings, the factors
// f = latent_mean + root u, u ~ N(0, I_r), and the univariate rule.
struct SampleModel {
  arma::vec sd;
  arma::mat loadings;       // n x q
  arma::vec latent_mean;    // q
  arma::mat root;           // q x r
  arma::vec factor_shift;   // loadings latent_mean
  arma::mat standard_slopes;  // loadings root, each row over its sd
  Rule rule;
  arma::uword coordinates() const { return sd.n_elem; }
  arma::uword factors() const { return loadings.n_cols; }
};

// The data: N x n matrices of bounds and locations (column-major). A
// coordinate with lower == upper is observed exactly at that value; else it
// is censored to (lower, upper).
struct SampleData {
  const double *lower, *upper, *mu;
  arma::uword observations;
};

// Where the results of every observation go, as column-major arrays with the
// observation varying fastest; a null pointer means not asked for.
struct SampleOutput {
  double* loglik = nullptr;  // N
  // derivatives of each log-likelihood: N x n (mu, sd, lower, upper),
  // N x n x q (loadings), N x q (latent_mean)
  double *d_mu = nullptr, *d_sd = nullptr, *d_lower = nullptr, *d_upper = nullptr,
         *d_loadings = nullptr, *d_latent_mean = nullptr;
  // given each observation's data: N x n means, n x n x N covariances of the
  // coordinates, N x q means and q x q x N covariances of the factors
  double *mean = nullptr, *cov = nullptr, *factor_mean = nullptr, *factor_cov = nullptr;
  bool score() const { return d_mu != nullptr; }
  bool moments() const { return mean != nullptr; }
};

enum class ObservationStatus {
  done,
  mode_not_finite_at_mean,
  mode_curvature_not_finite,
  mode_no_convergence,
  zero_probability,
  failed
};

// Computes observation j and writes its results. Never throws.
ObservationStatus evaluate_observation(const SampleModel& model, const SampleData& data,
                                       arma::uword j, const SampleOutput& out);

}  // namespace quadmom

#endif
