// The compiled path of truncated_moments() to a tolerance: adaptive
// Gauss-Hermite grids of rising order where a model has no sharp edges and two
// of them agree to the tolerance, nested adaptive Gauss-Kronrod rules
// otherwise; each result with an estimate of its error.
#include <cmath>

#include "gauss_kronrod.h"
#include "normal.h"
#include "problem.h"

namespace {

// A coordinate whose conditional mean moves over more than this many of its
// standard deviations within one standard deviation of the latent integrand
// has an edge that a Gauss-Hermite rule resolves slowly.
const double sharp_ratio = 0.5;

struct Moments {
  double log_prob;
  arma::vec mean;  // on the centred scale
  arma::mat cov;
};

Moments summarised(const quadmom::CentredModel& model, const quadmom::LatentGrid& grid,
                   bool moments) {
  const arma::uword n = model.coordinates();
  arma::mat scatter(moments ? n : 0, moments ? n : 0);
  quadmom::PointSummary summary(n, moments, scatter.memptr());
  quadmom::for_point_chunks(grid.u.n_rows, n,
                            [&](arma::uword from, arma::uword to) {
                              quadmom::summarise_points(model, grid, from, to, summary);
                              return true;
                            },
                            moments ? 4194304.0 : 1048576.0);
  Moments out{summary.log_total, arma::vec(), arma::mat()};
  if (!moments || summary.empty) return out;
  out.mean = summary.mean;
  // the covariance in the scatter's own memory: with thousands of
  // coordinates every n x n temporary costs more than the sums
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword k = 0; k < i; ++k) scatter.at(i, k) = scatter.at(k, i);
    scatter.at(i, i) += summary.variance[i];
  }
  out.cov = std::move(scatter);
  return out;
}

// Estimated absolute errors (the probability's relative), and the largest of
// them in the units of the tolerance: relative for the probability, in
// truncated standard deviations for the mean and covariance.
struct Errors {
  double prob_relative = 0.0, log_prob = 0.0;
  arma::vec mean;
  arma::mat cov;
  double scaled = 0.0;
};

void scale_errors(Errors& e, const arma::vec& scale) {
  e.scaled = e.prob_relative;
  if (e.mean.n_elem == 0) return;
  e.scaled = std::max(e.scaled, (e.mean / scale).max());
  for (arma::uword k = 0; k < e.cov.n_cols; ++k)
    for (arma::uword i = 0; i < e.cov.n_rows; ++i)
      e.scaled = std::max(e.scaled, e.cov.at(i, k) / (scale[i] * scale[k]));
}

// The truncated standard deviations, or the conditional ones where the
// truncated variance is not positive.
arma::vec moment_scale(const Moments& m, const arma::vec& sd) {
  arma::vec scale = sd;
  for (arma::uword i = 0; i < scale.n_elem && m.cov.n_rows > 0; ++i)
    if (m.cov.at(i, i) > 0) scale[i] = std::sqrt(m.cov.at(i, i));
  return scale;
}

// The difference from a coarser result, as the error of the finer one.
Errors difference(const Moments& fine, const Moments& coarse, const arma::vec& scale) {
  Errors e;
  e.log_prob = std::fabs(fine.log_prob - coarse.log_prob);
  e.prob_relative = std::fabs(std::expm1(coarse.log_prob - fine.log_prob));
  if (!std::isfinite(e.log_prob)) e.prob_relative = e.log_prob = R_PosInf;
  if (fine.mean.n_elem > 0) {
    e.mean = arma::abs(fine.mean - coarse.mean);
    e.cov = arma::abs(fine.cov - coarse.cov);
  }
  scale_errors(e, scale);
  return e;
}

// Where a grid's difference from the one before (the error of that one, as
// good as) has shrunk from the difference a step earlier, the error of the
// grid itself is taken to shrink as much again: errors of Gauss-Hermite rules
// fall geometrically in the order on problems without sharp edges, and this
// factor covers the slowing of that rate as the order grows.
const double convergence_safety = 10.0;

// The error estimate of the finer grid from the largest scaled difference,
// `ratio` times it, given to every element so that none that converged by
// chance is trusted alone.
void extrapolate(Errors& e, double ratio, const arma::vec& scale) {
  const double bound = ratio * e.scaled;
  e.prob_relative = bound;
  e.log_prob = bound < 1 ? -std::log1p(-bound) : R_PosInf;
  if (e.mean.n_elem > 0) {
    e.mean = bound * scale;
    e.cov = bound * scale * scale.t();
  }
  e.scaled = bound;
}

// The errors of ratios of the tracked integrals: mean_i = centre_i + scale_i
// a1_i / a0 and cov_ij = scale_i scale_j (a2_ij / a0 - a1_i a1_j / a0^2),
// each error carried through to first order with absolute values, and a0
// taken at the low end of its range.
Errors kronrod_errors(const quadmom::Tracked& value, const quadmom::Tracked& error,
                      const arma::vec& scale) {
  Errors e;
  e.prob_relative = error.a0 / value.a0;
  const double low = value.a0 - error.a0;
  e.log_prob = low > 0 ? std::log(value.a0 / low) : R_PosInf;
  if (value.a1.n_elem > 0) {
    const arma::vec m = value.a1 / value.a0;
    const arma::mat s = value.a2 / value.a0;
    const arma::vec dm = (error.a1 + arma::abs(m) * error.a0) / low;
    const arma::mat ds = (error.a2 + arma::abs(s) * error.a0) / low;
    const arma::mat dcov = ds + arma::abs(m) * dm.t() + dm * arma::abs(m).t() + dm * dm.t();
    e.mean = scale % dm;
    e.cov = (scale * scale.t()) % dcov;
    if (!(low > 0)) {
      e.mean.fill(R_PosInf);
      e.cov.fill(R_PosInf);
    }
  }
  scale_errors(e, scale);
  return e;
}

// The largest distance, in `scale`s, from `centre` of a coordinate's
// conditional mean plus its conditional sd anywhere within `radius` of the
// origin of u: within a few sd of the unconstrained mean shift u, or of a
// finite bound that it is truncated to.
double moment_reach(const quadmom::CentredModel& model, double radius, const arma::vec& centre,
                    const arma::vec& scale) {
  double reach = 0.0;
  for (arma::uword i = 0; i < model.coordinates(); ++i) {
    double far = arma::norm(model.shift.row(i)) * radius + 3 * model.sd[i];
    for (double bound : {model.lower[i], model.upper[i]})
      if (std::isfinite(bound)) far = std::max(far, std::fabs(bound) + model.sd[i]);
    reach = std::max(reach, (far + std::fabs(centre[i]) + model.sd[i]) / scale[i]);
  }
  return reach;
}

// Whether a coordinate's conditional mean moves over more than 1 / sharp_ratio
// of its sd across one standard deviation of the normal approximation to the
// integrand at its mode.
bool has_sharp_edge(const quadmom::CentredModel& model, const arma::mat& curvature) {
  const arma::mat spread = arma::inv_sympd(arma::symmatu(curvature));
  for (arma::uword i = 0; i < model.coordinates(); ++i) {
    const arma::rowvec s = model.shift.row(i);
    if (model.sd[i] < sharp_ratio * std::sqrt(arma::as_scalar(s * spread * s.t())))
      return true;
  }
  return false;
}

Rcpp::List result(const quadmom::Problem& p, const Moments& m, const Errors& e,
                  const char* method, int order, double points, double evaluations,
                  bool converged) {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("log_prob") = m.log_prob, Rcpp::Named("points") = points,
      Rcpp::Named("evaluations") = evaluations, Rcpp::Named("method") = method,
      Rcpp::Named("order") = order, Rcpp::Named("converged") = converged,
      Rcpp::Named("error_prob_relative") = e.prob_relative,
      Rcpp::Named("error_log_prob") = e.log_prob, Rcpp::Named("scaled_error") = e.scaled);
  if (m.mean.n_elem == 0) return out;
  out["mean"] = Rcpp::NumericVector(p.centre.begin(), p.centre.end()) +
                Rcpp::NumericVector(m.mean.begin(), m.mean.end());
  out["cov"] = m.cov;
  out["error_mean"] = Rcpp::NumericVector(e.mean.begin(), e.mean.end());
  out["error_cov"] = e.cov;
  return out;
}

void check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace

// Probability (log_prob), truncated mean and covariance of the factor model
// to the relative accuracy `tol`, with estimated errors. Where no coordinate
// has a sharp edge, adaptive Gauss-Hermite grids of the given rules (in
// increasing order) are taken in turn until one agrees with the one before
// to `tol`; the result has the order of that grid. Otherwise, or when the
// last rule is reached first, nested adaptive Gauss-Kronrod rules over the
// whitened factors, with at most `budget` evaluations of the integrand; with
// `keep_last_grid`, the last grid's result is returned with its error instead
// (the rules only move on to Gauss-Kronrod at sharp edges). The
// rules, for the standard normal density, are given one after the other in
// `nodes` and `weights`, `orders` saying how many points each has. Refuses
// what factor_moments() refuses.
// [[Rcpp::export(rng = false)]]
Rcpp::List factor_moments_tolerance(const arma::vec& lower, const arma::vec& upper,
                                    const arma::vec& mu, const arma::vec& sd,
                                    const arma::mat& loadings, const arma::vec& latent_mean,
                                    const arma::mat& latent_cov, const arma::vec& nodes,
                                    const arma::vec& weights, const std::vector<int>& orders,
                                    double tol, bool moments, double budget,
                                    bool keep_last_grid) {
  if (!(tol > 0) || !(budget >= 0))
    Rcpp::stop("`tol` must be positive and `budget` not negative.");
  const std::vector<quadmom::Rule> rules = quadmom::rules_of(nodes, weights, orders);
  quadmom::Problem p =
      quadmom::centred_problem(lower, upper, mu, sd, loadings, latent_mean, latent_cov);
  const arma::uword r = p.root.n_cols;
  if (r == 0) {
    const Moments exact = summarised(p.model, quadmom::single_point_grid(), moments);
    return result(p, exact, difference(exact, exact, sd), "single point", NA_INTEGER, 1, 1,
                  true);
  }
  const quadmom::StandardisedBounds bounds = quadmom::standardised_bounds(p.model);
  const quadmom::Mode mode = quadmom::latent_mode(bounds, quadmom::max_mode_steps);
  if (mode.status != quadmom::ModeStatus::found)
    Rcpp::stop(quadmom::mode_search_failed(mode.status, quadmom::max_mode_steps));

  quadmom::LatentGrid fine_grid = quadmom::adaptive_grid(rules[1], mode, 0);
  Moments fine = summarised(p.model, fine_grid, moments);
  double evaluations = fine_grid.u.n_rows;
  if (!has_sharp_edge(p.model, mode.curvature)) {
    quadmom::LatentGrid coarse_grid = quadmom::adaptive_grid(rules[0], mode, 0);
    Moments coarse = summarised(p.model, coarse_grid, moments);
    evaluations += coarse_grid.u.n_rows;
    double previous = 0.0;
    for (std::size_t k = 1;; ++k) {
      const arma::vec scale = moment_scale(fine, sd);
      Errors e = difference(fine, coarse, scale);
      const double step = e.scaled;
      if (k >= 2 && previous > 0)
        extrapolate(e, std::min(1.0, convergence_safety * step / previous), scale);
      previous = step;
      if (e.scaled <= tol || (k + 1 == rules.size() && keep_last_grid))
        return result(p, fine, e, "adaptive Gauss-Hermite", rules[k].order(),
                      fine_grid.u.n_rows, evaluations, true);
      if (k + 1 == rules.size()) break;
      coarse = std::move(fine);
      fine_grid = quadmom::adaptive_grid(rules[k + 1], mode, 0);
      fine = summarised(p.model, fine_grid, moments);
      evaluations += fine_grid.u.n_rows;
    }
  }
  const arma::vec scale = moment_scale(fine, sd);

  // The box around the mode outside of which the integrand has at most a
  // thousandth of the tolerance: g is at least 1-strongly concave, so
  // exp(g(u)) <= exp(g(mode)) exp(-|u - mode|^2 / 2), whose mass beyond
  // half-width h in any of r dimensions is at most 2 r Q(h) exp(g(mode)).
  // With moments the tail is weighted by how far the conditional means
  // reach there, squared.
  const double log_reference = std::isfinite(fine.log_prob)
                                   ? fine.log_prob
                                   : quadmom::log_integrand_at(bounds, mode.u) -
                                         0.5 * r * std::log(2 * M_PI);
  const double log_peak = quadmom::log_integrand_at(bounds, mode.u) + std::log(2.0 * r);
  const arma::vec centre = fine.mean.n_elem > 0 ? fine.mean : arma::vec(arma::zeros(sd.n_elem));
  const double reach_from = arma::norm(mode.u) + 1 + std::sqrt(static_cast<double>(r));
  const double log_target = std::log(1e-3 * tol) - log_peak + log_reference;
  double half_width = std::max(6.0, R::qnorm(log_target, 0, 1, false, true));
  if (moments) {
    const double reach = moment_reach(p.model, reach_from + half_width, centre, scale);
    half_width = std::max(half_width,
                          R::qnorm(log_target - 2 * std::log(reach), 0, 1, false, true));
  }
  const arma::vec width = arma::clamp(2 / arma::sqrt(mode.curvature.diag()), 0, 1);

  // The grid's probability and moments may be far off at sharp edges; a
  // first, loose pass of the rules, to a relative accuracy that does not
  // depend on how far off they are, gives the reference that the tolerance
  // is relative to. It only sets the units, and gets a quarter of the
  // budget.
  const quadmom::Reference guess{log_reference, centre, scale, moments};
  const quadmom::KronrodResult loose = quadmom::adaptive_kronrod(
      p.model, guess, mode.u, half_width, width, std::max(1e-3, tol), 0.0, budget / 4,
      check_interrupt);
  const Moments first = summarised(p.model, loose.grid, moments);
  const quadmom::Reference reference{
      std::isfinite(first.log_prob) ? first.log_prob : log_reference,
      first.mean.n_elem > 0 ? first.mean : centre, moment_scale(first, sd), moments};
  evaluations += loose.evaluations;
  quadmom::KronrodResult kronrod = quadmom::adaptive_kronrod(
      p.model, reference, mode.u, half_width, width, 0.0, 0.25 * tol,
      budget - loose.evaluations, check_interrupt);
  // the tail beyond the box, in the units of the reference
  const double tail = std::exp(log_peak + R::pnorm(half_width, 0, 1, false, true) -
                               reference.log_prob);
  kronrod.error.a0 += tail;
  if (moments) {
    const double reach =
        moment_reach(p.model, reach_from + half_width, reference.centre, reference.scale);
    kronrod.error.a1 += tail * reach;
    kronrod.error.a2 += tail * reach * reach;
  }
  const Moments m = summarised(p.model, kronrod.grid, moments);
  Errors e = kronrod_errors(kronrod.value, kronrod.error, reference.scale);
  // the tolerance is relative to the truncated standard deviations found, not
  // to those of the first guess
  scale_errors(e, moment_scale(m, sd));
  return result(p, m, e,
                "adaptive Gauss-Kronrod", NA_INTEGER, kronrod.grid.u.n_rows,
                evaluations + kronrod.evaluations, kronrod.converged);
}
