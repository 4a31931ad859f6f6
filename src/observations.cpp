// One observation of a factor model: its log-likelihood over its adaptive
// grid, the posterior expectation of the derivatives of the log-integrand (the
// score), and its conditional moments.
#include "observations.h"

#include <cmath>
#include <limits>

#include "coordinate_terms.h"

namespace quadmom {

namespace {

const double minus_infinity = -std::numeric_limits<double>::infinity();

// One observation on each coordinate's standard scale, centred at its
// marginal mean.
struct Observation {
  StandardisedBounds bounds;
  arma::vec centre;  // mu + loadings latent_mean
};

Observation observation_at(const SampleModel& model, const SampleData& data,
                           arma::uword j) {
  const arma::uword n = model.coordinates(), N = data.observations;
  Observation o;
  o.centre.set_size(n);
  o.bounds.a.set_size(n);
  o.bounds.b.set_size(n);
  o.bounds.exact.assign(n, false);
  o.bounds.slopes = model.standard_slopes;
  for (arma::uword i = 0; i < n; ++i) {
    const double lower = data.lower[j + i * N], upper = data.upper[j + i * N];
    const double mu = data.mu[j + i * N];
    o.centre[i] = mu + model.factor_shift[i];
    // bounds taken from mu before the factor means, as in the rectangle path
    o.bounds.a[i] = ((lower - mu) - model.factor_shift[i]) / model.sd[i];
    o.bounds.b[i] = ((upper - mu) - model.factor_shift[i]) / model.sd[i];
    o.bounds.exact[i] = lower == upper;
  }
  return o;
}

ObservationStatus mode_failure(ModeStatus status) {
  if (status == ModeStatus::not_finite_at_mean)
    return ObservationStatus::mode_not_finite_at_mean;
  if (status == ModeStatus::curvature_not_finite)
    return ObservationStatus::mode_curvature_not_finite;
  return ObservationStatus::mode_no_convergence;
}

// What each coordinate contributes at each grid point (n x K each): the
// derivatives of the log of its term with respect to its location, its sd
// and its two bounds, and its conditional mean (centred) and variance.
struct PointTerms {
  arma::mat d_location, d_sd, d_lower, d_upper, mean, variance;
};

// The log of w_k times the terms of every coordinate at point k, and the
// pieces of PointTerms that `out` asks for.
double point_log_weight(const SampleModel& model, const Observation& o,
                        const double* node_mean, double log_weight, arma::uword k,
                        const SampleOutput& out, PointTerms& terms) {
  const arma::uword n = model.coordinates();
  const bool ratios = out.score() || out.moments();
  LogProduct log_p;
  double log_density_sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double sd = model.sd[i];
    const double a = o.bounds.a[i] - node_mean[i];
    if (o.bounds.exact[i]) {
      // the density of the value: phi(a) / sd
      log_density_sum += normal::log_density(a) - std::log(sd);
      if (out.score()) {
        terms.d_location(i, k) = a / sd;
        terms.d_sd(i, k) = (a * a - 1.0) / sd;
        terms.d_lower(i, k) = terms.d_upper(i, k) = -a / sd;
      }
      if (out.moments()) {
        terms.mean(i, k) = sd * o.bounds.a[i];
        terms.variance(i, k) = 0.0;
      }
      continue;
    }
    const double b = o.bounds.b[i] - node_mean[i];
    const IntervalTerm t = interval_term(a, b, ratios);
    log_p.times(t);
    if (out.score()) {
      terms.d_location(i, k) = (t.ratio_a - t.ratio_b) / sd;
      terms.d_sd(i, k) = (bound_term(a, t.ratio_a) - bound_term(b, t.ratio_b)) / sd;
      terms.d_lower(i, k) = -t.ratio_a / sd;
      terms.d_upper(i, k) = t.ratio_b / sd;
    }
    if (out.moments())
      truncated_mean_variance(sd * node_mean[i], sd, a, b, t, terms.mean(i, k),
                              terms.variance(i, k));
  }
  return log_weight + log_p.log() + log_density_sum;
}

// The log of sum_k exp(x_k), and the weights exp(x_k) normalised to sum 1.
double normalise_log_weights(const arma::vec& log_weight, arma::vec& posterior) {
  const double highest = log_weight.max();
  if (highest == minus_infinity) return highest;
  posterior = arma::exp(log_weight - highest);
  const double total = arma::accu(posterior);
  posterior /= total;
  return highest + std::log(total);
}

// Writes the posterior expectations of the derivatives of observation j.
void write_score(const SampleModel& model, const SampleData& data, arma::uword j,
                 const PointTerms& terms, const arma::vec& posterior,
                 const arma::mat& factors, const SampleOutput& out) {
  const arma::uword n = model.coordinates(), q = model.factors(), N = data.observations;
  const arma::vec d_location = terms.d_location * posterior;
  const arma::vec d_sd = terms.d_sd * posterior;
  const arma::vec d_lower = terms.d_lower * posterior;
  const arma::vec d_upper = terms.d_upper * posterior;
  // the location of coordinate i at point k is mu_i + loadings_i f_k
  const arma::mat d_loadings = (terms.d_location.each_row() % posterior.t()) * factors;
  const arma::vec d_latent_mean = model.loadings.t() * d_location;
  for (arma::uword i = 0; i < n; ++i) {
    out.d_mu[j + i * N] = d_location[i];
    out.d_sd[j + i * N] = d_sd[i];
    out.d_lower[j + i * N] = d_lower[i];
    out.d_upper[j + i * N] = d_upper[i];
    for (arma::uword c = 0; c < q; ++c)
      out.d_loadings[j + i * N + c * N * n] = d_loadings(i, c);
  }
  for (arma::uword c = 0; c < q; ++c) out.d_latent_mean[j + c * N] = d_latent_mean[c];
}

// The posterior weighted mean of the columns of x and their weighted scatter
// about it.
void weighted_mean_cov(const arma::mat& x, const arma::vec& posterior, arma::vec& mean,
                       arma::mat& cov) {
  mean = x * posterior;
  const arma::mat deviations = (x.each_col() - mean).each_row() % arma::sqrt(posterior).t();
  cov = deviations * deviations.t();
}

void write_moments(const SampleModel& model, const SampleData& data, arma::uword j,
                   const Observation& o, const PointTerms& terms,
                   const arma::vec& posterior, const arma::mat& factors,
                   const SampleOutput& out) {
  const arma::uword n = model.coordinates(), q = model.factors(), N = data.observations;
  arma::vec mean, factor_mean;
  arma::mat cov, factor_cov;
  weighted_mean_cov(terms.mean, posterior, mean, cov);
  cov.diag() += terms.variance * posterior;
  weighted_mean_cov(factors.t(), posterior, factor_mean, factor_cov);
  for (arma::uword i = 0; i < n; ++i) {
    // an exact value is known: its mean is the value, its covariances 0
    if (o.bounds.exact[i]) {
      cov.row(i).zeros();
      cov.col(i).zeros();
    }
  }
  for (arma::uword i = 0; i < n; ++i) {
    out.mean[j + i * N] = o.bounds.exact[i] ? data.lower[j + i * N] : o.centre[i] + mean[i];
    for (arma::uword l = 0; l < n; ++l) out.cov[l + i * n + j * n * n] = cov(l, i);
  }
  for (arma::uword c = 0; c < q; ++c) {
    out.factor_mean[j + c * N] = factor_mean[c];
    for (arma::uword d = 0; d < q; ++d)
      out.factor_cov[d + c * q + j * q * q] = factor_cov(d, c);
  }
}

ObservationStatus evaluate(const SampleModel& model, const SampleData& data, arma::uword j,
                           const SampleOutput& out) {
  const Observation o = observation_at(model, data, j);
  LatentGrid grid;
  if (model.root.n_cols == 0) {
    grid.u.set_size(1, 0);
    grid.log_weight.zeros(1);
  } else {
    const Mode mode = latent_mode(o.bounds);
    if (mode.status != ModeStatus::found) return mode_failure(mode.status);
    grid = adaptive_grid(model.rule, mode, 0.0);
  }
  const arma::uword n = model.coordinates(), K = grid.u.n_rows;
  const arma::mat node_means = model.standard_slopes * grid.u.t();  // n x K
  PointTerms terms;
  if (out.score()) {
    terms.d_location.set_size(n, K);
    terms.d_sd.set_size(n, K);
    terms.d_lower.set_size(n, K);
    terms.d_upper.set_size(n, K);
  }
  if (out.moments()) {
    terms.mean.set_size(n, K);
    terms.variance.set_size(n, K);
  }
  arma::vec log_weight(K);
  for (arma::uword k = 0; k < K; ++k)
    log_weight[k] = point_log_weight(model, o, node_means.colptr(k), grid.log_weight[k], k,
                                     out, terms);
  arma::vec posterior;
  const double loglik = normalise_log_weights(log_weight, posterior);
  out.loglik[j] = loglik;
  if (!out.score() && !out.moments()) return ObservationStatus::done;
  if (loglik == minus_infinity) return ObservationStatus::zero_probability;

  arma::mat factors = grid.u * model.root.t();  // K x q
  if (K > 0) factors.each_row() += model.latent_mean.t();
  if (out.score()) write_score(model, data, j, terms, posterior, factors, out);
  if (out.moments()) write_moments(model, data, j, o, terms, posterior, factors, out);
  return ObservationStatus::done;
}

}  // namespace

ObservationStatus evaluate_observation(const SampleModel& model, const SampleData& data,
                                       arma::uword j, const SampleOutput& out) {
  try {
    return evaluate(model, data, j, out);
  } catch (...) {
    // memory exhaustion, or a failed decomposition in the linear algebra
    return ObservationStatus::failed;
  }
}

}  // namespace quadmom
