// The integral of one observation over the factors to a tolerance, with an
// estimate of its error: adaptive Gauss-Hermite grids of rising order where
// the integrand is smooth, nested adaptive Gauss-Kronrod rules where a
// coordinate has a sharp edge over at most two factors, whichever of the two
// reaches the tolerance, or comes closest; or a grid of a given order, with
// its error against the grid of half its order.
#ifndef QUADMOM_INTEGRATOR_H
#define QUADMOM_INTEGRATOR_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "integral.h"
#include "kernel.h"
#include "model_kronrod.h"
#include "sparse_grid.h"

namespace quadmom {

namespace detail {

const double infinity = std::numeric_limits<double>::infinity();

// A coordinate whose conditional mean moves over more than 1 / sharp_ratio
// of its sd within one standard deviation of the integrand has an edge that
// a Gauss-Hermite rule resolves slowly.
const double sharp_ratio = 0.5;

// Where a grid's difference from the one before (the error of that one, as
// good as) has shrunk from the difference a step earlier, the error of the
// grid itself is taken to shrink at the same rate per unit of the square
// root of the order (see ladder_ratio()): on problems without sharp edges
// errors of Gauss-Hermite rules fall at least as exp(-c sqrt(order)), and
// this factor covers the slowing of that rate as the order grows.
const double convergence_safety = 10.0;

// The coordinates with a sharp edge: the conditional mean moves over more
// than 1 / sharp_ratio of the sd across one standard deviation of the normal
// approximation to the integrand at its mode. An exact coordinate, or one
// whose interval is narrower than its sd, is a smooth bump instead.
// How far, in its sd, each coordinate's conditional mean moves across one
// standard deviation of the normal approximation to the integrand at its
// mode; 0 for an exact coordinate, or one whose interval is narrower than
// its sd, a smooth bump instead of an edge.
inline arma::vec edge_steepness(const Problem& p, const arma::mat& curvature) {
  const arma::mat spread = curvature_inverse(curvature);
  const arma::uword r = p.dimensions();
  arma::vec steepness(p.coordinates(), arma::fill::zeros);
  for (arma::uword i = 0; i < p.coordinates(); ++i) {
    if (p.is_exact(i) || p.b[i] - p.a[i] < 1.0) continue;
    // s spread s' for the row s of the slopes, with no temporaries: this
    // runs over every coordinate of every call
    double quadratic = 0.0;
    for (arma::uword e = 0; e < r; ++e) {
      double column = 0.0;
      for (arma::uword d = 0; d < r; ++d) column += p.slopes.at(i, d) * spread.at(d, e);
      quadratic += column * p.slopes.at(i, e);
    }
    steepness[i] = std::sqrt(quadratic);
  }
  return steepness;
}

inline std::vector<bool> sharp_coordinates(const Problem& p, const arma::mat& curvature) {
  const arma::vec steepness = edge_steepness(p, curvature);
  std::vector<bool> sharp(p.coordinates(), false);
  for (arma::uword i = 0; i < p.coordinates(); ++i) sharp[i] = 1.0 < sharp_ratio * steepness[i];
  return sharp;
}

// Where no edge is steeper than one sd of its coordinate per standard
// deviation of the integrand, the errors of the Gauss-Hermite rules fall
// steadily from the first orders on (see ladder_ratio()); at steeper edges
// they fall more slowly as the order grows, and a rate measured between low
// orders overstates the fall between higher ones.
inline bool geometric_convergence(const Problem& p, const arma::mat& curvature) {
  return p.coordinates() == 0 || edge_steepness(p, curvature).max() <= 1.0;
}

inline bool any(const std::vector<bool>& x) {
  for (bool b : x)
    if (b) return true;
  return false;
}

// Whether a coordinate has a sharp edge, judged at the mode given or, for a
// plain grid, under the factors' own distribution, whose spread is at least
// the integrand's: that judges more edges sharp, never fewer, and costs no
// pass over the coordinates' probabilities.
inline bool has_sharp_edge(const Problem& p, const Mode* mode) {
  const arma::uword r = p.dimensions();
  return any(sharp_coordinates(p, mode ? mode->curvature : arma::mat(arma::eye(r, r))));
}

// The truncated standard deviations of a Summary's means, or `fallback`
// (the sd of the coordinates, 1 for the factors) where the variance is not
// positive.
inline arma::vec moment_scale(const Summary& s, const Problem& p, const Request& request) {
  arma::vec scale(s.mean.n_elem, arma::fill::ones);
  if (request.moments && scale.n_elem >= p.coordinates()) scale.head(p.coordinates()) = p.sd;
  if (covariance_size(s) != scale.n_elem) return scale;
  const arma::vec variance = covariance_diagonal(s);
  for (arma::uword i = 0; i < scale.n_elem; ++i)
    if (variance[i] > 0) scale[i] = std::sqrt(variance[i]);
  return scale;
}

inline void scale_errors(Errors& e, const arma::vec& scale) {
  e.scaled = e.prob_relative;
  if (e.mean.n_elem == 0) return;
  e.scaled = std::max(e.scaled, (e.mean / scale).max());
  if (e.cov.n_elem == 0) {
    e.scaled = std::max(e.scaled, e.cov_bound * std::pow((e.cov_scale / scale).max(), 2));
    return;
  }
  for (arma::uword k = 0; k < e.cov.n_cols; ++k)
    for (arma::uword i = 0; i < e.cov.n_rows; ++i)
      e.scaled = std::max(e.scaled, e.cov.at(i, k) / (scale[i] * scale[k]));
}

// Errors of Inf, shaped as `like`: the result could not be checked.
inline Errors unknown_errors(const Summary& like) {
  Errors e;
  e.prob_relative = e.log_prob = e.scaled = e.cov_bound = infinity;
  e.mean.set_size(like.mean.n_elem);
  e.mean.fill(infinity);
  e.cov_scale.ones(like.mean.n_elem);
  e.score.set_size(like.score.n_elem);
  e.score.fill(infinity);
  return e;
}

// The largest |fine - coarse| / (scale_i scale_j) over the upper triangle of
// two covariances, tile by tile, so that one kept as a factor is never
// formed whole: the factors' products F F' - C C' in one pass, the formed
// covariances and the diagonals added element by element.
inline double largest_covariance_difference(const Summary& fine, const Summary& coarse,
                                            const arma::vec& scale, int threads) {
  const arma::uword m = covariance_size(fine);
  std::vector<OuterTerm> terms;
  if (!fine.formed()) terms.push_back({fine.cov_factor.memptr(), fine.cov_factor.n_cols, 1.0});
  if (!coarse.formed())
    terms.push_back({coarse.cov_factor.memptr(), coarse.cov_factor.n_cols, -1.0});
  const auto rest = [](const Summary& s, arma::uword i, arma::uword k) {
    if (s.formed()) return s.cov.at(i, k);
    return i == k ? s.cov_diagonal[k] : 0.0;
  };
  // the largest of each worker's, which is the same whoever took which tile
  std::vector<double> largest(std::max(threads, 1), 0.0);
  for_each_upper_tile(m, terms, threads,
                      [&](int worker, arma::uword i0, arma::uword j0, arma::uword rows,
                          arma::uword cols, const double* t) {
                        double& top = largest[worker];
                        for (arma::uword q = 0; q < cols; ++q) {
                          const arma::uword k = j0 + q;
                          for (arma::uword i = i0; i < std::min(i0 + rows, k + 1); ++i) {
                            const double d = t[q * tile_size + i - i0] + rest(fine, i, k) -
                                             rest(coarse, i, k);
                            top = std::max(top, std::fabs(d) / (scale[i] * scale[k]));
                          }
                        }
                      });
  return *std::max_element(largest.begin(), largest.end());
}

// Grids that agree to the last place still carry the rounding of their
// sums: no error is taken below a unit of it.
inline void at_least_rounding(Errors& e, const Summary& value, const arma::vec& scale) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double rounding = eps * (1.0 + std::fabs(value.log_prob));
  e.log_prob = std::max(e.log_prob, rounding);
  e.prob_relative = std::max(e.prob_relative, rounding);
  if (e.mean.n_elem > 0) {
    e.mean = arma::max(e.mean, eps * (arma::abs(value.mean) + scale));
    if (e.cov.n_elem > 0)
      e.cov = arma::max(e.cov, eps * (scale * scale.t()));
    else
      e.cov_bound = std::max(e.cov_bound, eps);
  }
  scale_errors(e, scale);
}

// The difference from a coarser result, as the error of the finer one; the
// covariance's as one bound, the largest difference in units of `scale`.
// Where either has no probability, the errors are unknown.
inline Errors difference(const Summary& fine, const Summary& coarse, const arma::vec& scale,
                         int threads) {
  if (!std::isfinite(fine.log_prob) || !std::isfinite(coarse.log_prob))
    return unknown_errors(fine);
  Errors e;
  e.log_prob = std::fabs(fine.log_prob - coarse.log_prob);
  e.prob_relative = std::fabs(std::expm1(coarse.log_prob - fine.log_prob));
  e.mean = arma::abs(fine.mean - coarse.mean);
  e.score = arma::abs(fine.score - coarse.score);
  e.cov_scale = scale;
  e.cov_bound = largest_covariance_difference(fine, coarse, scale, threads);
  at_least_rounding(e, fine, scale);
  return e;
}

// The error estimate of the finer grid from the largest scaled difference,
// `ratio` times it, given to every element so that none that converged by
// chance is trusted alone.
inline void extrapolate(Errors& e, double ratio, const Summary& value, const arma::vec& scale) {
  const double bound = ratio * e.scaled;
  e.prob_relative = bound;
  e.log_prob = bound < 1 ? -std::log1p(-bound) : infinity;
  if (e.mean.n_elem > 0) {
    e.mean = bound * scale;
    e.cov.reset();
    e.cov_bound = bound;
    e.cov_scale = scale;
  }
  e.score *= ratio;
  e.scaled = bound;
  at_least_rounding(e, value, scale);
}

// The errors of ratios of the tracked integrals: mean_i = centre_i + scale_i
// a1_i / a0, cov_ij = scale_i scale_j (a2_ij / a0 - a1_i a1_j / a0^2) and
// score_j = s_j / a0, each error carried through to first order with
// absolute values, and a0 taken at the low end of its range. The second
// moments are tracked on their diagonal alone: the error of a2_ij is taken
// as the geometric mean of those of a2_ii and a2_jj, which bounds it where
// the error is a positive semi-definite matrix, as the second moments are.
inline Errors kronrod_errors(const Tracked& value, const Tracked& error, const arma::vec& scale) {
  Errors e;
  e.prob_relative = error.a0 / value.a0;
  const double low = value.a0 - error.a0;
  e.log_prob = low > 0 ? std::log(value.a0 / low) : infinity;
  if (value.a1.n_elem > 0) {
    const arma::vec m = value.a1 / value.a0;
    const arma::vec s = value.a2 / value.a0;
    const arma::vec dm = (error.a1 + arma::abs(m) * error.a0) / low;
    const arma::vec root_ds = arma::sqrt((error.a2 + arma::abs(s) * error.a0) / low);
    const arma::mat ds = root_ds * root_ds.t();
    const arma::mat dcov = ds + arma::abs(m) * dm.t() + dm * arma::abs(m).t() + dm * dm.t();
    e.mean = scale % dm;
    e.cov = (scale * scale.t()) % dcov;
    if (!(low > 0)) {
      e.mean.fill(infinity);
      e.cov.fill(infinity);
    }
  }
  if (value.s.n_elem > 0) {
    e.score = (error.s + arma::abs(value.s / value.a0) * error.a0) / low;
    if (!(low > 0)) e.score.fill(infinity);
  }
  scale_errors(e, scale);
  return e;
}

// The largest distance, in `scale`s, from `centre` of a coordinate's
// conditional mean plus its conditional sd anywhere within `radius` of the
// origin of u: within a few sd of the unconstrained mean shift, or of a
// finite bound that it is truncated to. The factors reach the radius.
inline double moment_reach(const Problem& p, double radius, const arma::vec& centre,
                           const arma::vec& scale, const Request& request) {
  double reach = 0.0;
  const arma::uword n = request.moments ? p.coordinates() : 0;
  for (arma::uword i = 0; i < n; ++i) {
    const double sd = p.sd[i];
    double far = arma::norm(p.slopes.row(i)) * sd * radius + 3 * sd;
    for (double bound : {p.a[i], p.b[i]})
      if (std::isfinite(bound)) far = std::max(far, std::fabs(bound) * sd + sd);
    reach = std::max(reach, (far + std::fabs(centre[i]) + sd) / scale[i]);
  }
  for (arma::uword k = n; k < centre.n_elem; ++k)
    reach = std::max(reach, (radius + std::fabs(centre[k])) / scale[k]);
  return reach;
}

// A grid's sums, with its size and the work it took.
struct GridSums {
  Summary sums;
  double points = 0.0;
  bool interrupted = false;
};

inline GridSums grid_sums(const Problem& p, const Request& request, const Rule& rule,
                          const Mode* mode, double prune, Integral& record,
                          Interrupter& stop, const arma::mat* rotation = nullptr) {
  GridSums out;
  record.points_asked =
      std::max(record.points_asked, std::pow(double(rule.order()), double(p.dimensions())));
  LatentGrid grid;
  const bool built = mode ? adaptive_grid(rule, *mode, prune, grid, stop, rotation)
                          : plain_grid(rule, p.dimensions(), prune, grid, stop);
  out.interrupted = !built || !summarise(p, grid, request, out.sums, stop);
  out.points = grid.u.n_rows;
  record.evaluations += out.points;
  return out;
}

inline bool finish(Integral& out, Status status) {
  out.status = status;
  return false;
}

// The points of a tensor grid of `rule` over r dimensions.
inline double grid_points(const Rule& rule, arma::uword r) {
  return std::pow(static_cast<double>(rule.order()), static_cast<double>(r));
}

// The factor by which the error of a grid may exceed its difference from
// its twin: two grids of a kind can err alike, if less than successive ones.
const double twin_safety = 3.0;

// The factor by which the error of the grid of order `fine` is taken to be
// below its difference `step` from the grid of order `coarse`, given the
// difference `previous` of that grid from the one of order `coarser`: the
// differences are, as good as, the errors of the coarser grid of each pair.
// An error falling `geometric`ally, as exp(-c sqrt(order)) (as for
// integrands analytic in a strip; ours often fall faster), falls from
// `coarse` to `fine` by (step / previous) to the power of the ratio of the
// two steps in the square root of the order, and by step / previous at
// least: taking the steps in the order itself put a one-factor estimate of
// order 20 at a third of its error, extrapolating over twice the step it
// measured. One falling more slowly falls by step / previous at most. A
// rate measured against a grid below order 5 is too rough to extrapolate
// (on moderately sharp rows it put estimates two orders of magnitude below
// the error), so there the slower fall applies too. Either times
// convergence_safety, and never below no factor at all.
inline double ladder_ratio(double step, double previous, int coarser, int coarse, int fine,
                           bool geometric) {
  if (!(previous > 0) || coarse <= coarser) return 1.0;
  const auto root = [](int order) { return std::sqrt(static_cast<double>(order)); };
  const double exponent =
      geometric && coarser >= 5
          ? std::max(1.0, (root(fine) - root(coarse)) / (root(coarse) - root(coarser)))
          : 1.0;
  return std::min(1.0, convergence_safety * std::pow(step / previous, exponent));
}

// The Gauss-Hermite ladder from rules[1] (whose sums are `fine` on entry)
// until two grids agree to tol, the rules run out, or the next grid would
// take the evaluations past `budget`. Where the errors fall steadily,
// the first grid, rules[1], is checked against rules[0] and, where they do
// not agree to tol already, against the grid of half rules[0]'s order from
// `lower` (where it has one) as well, which tells how fast the errors fall:
// without it a grid would be charged the error of the grid of half its order.
inline bool climb_ladder(const Problem& p, const Request& request,
                         const std::vector<Rule>& rules, const std::vector<Rule>& lower,
                         const Mode& mode, const Settings& s, double budget, GridSums fine,
                         Integral& out, Interrupter& stop) {
  // the grids below rules[1] only check it and are never the answer: their
  // second derivatives would go unused
  Request checks = request;
  checks.hessian = false;
  GridSums coarse = grid_sums(p, checks, rules[0], &mode, 0, out, stop);
  if (coarse.interrupted) return finish(out, Status::interrupted);
  const bool geometric = geometric_convergence(p, mode.curvature);
  // Successive grids can agree where their errors stall, or swing from one
  // sign to the other: a grid within tol is checked against a twin of its
  // order on turned axes (over two factors or more, where there are axes to
  // turn), and twin_safety times their difference is its error where that
  // is larger, unless the settings leave the check out.
  const bool twin = s.twin_check && p.dimensions() >= 2 && !geometric;
  const arma::mat turn = twin ? twin_rotation(p.dimensions()) : arma::mat();
  double previous = 0.0;
  int coarser_order = 0;
  for (std::size_t k = 1;; ++k) {
    const arma::vec scale = moment_scale(fine.sums, p, request);
    Errors e = difference(fine.sums, coarse.sums, scale, request.threads);
    const double step = e.scaled;
    if (k == 1 && geometric && step > s.tol && rules[0].order() >= 2 &&
        rules[0].order() / 2 <= static_cast<int>(lower.size())) {
      coarser_order = rules[0].order() / 2;
      const GridSums coarser =
          grid_sums(p, checks, lower[coarser_order - 1], &mode, 0, out, stop);
      if (coarser.interrupted) return finish(out, Status::interrupted);
      previous = difference(coarse.sums, coarser.sums, moment_scale(coarse.sums, p, request),
                            request.threads)
                     .scaled;
    }
    const double ratio =
        ladder_ratio(step, previous, coarser_order, rules[k - 1].order(), rules[k].order(),
                     geometric);
    if (ratio < 1.0) extrapolate(e, ratio, fine.sums, scale);
    if (e.scaled <= s.tol && twin &&
        out.evaluations + grid_points(rules[k], p.dimensions()) <= budget) {
      const GridSums other = grid_sums(p, checks, rules[k], &mode, 0, out, stop, &turn);
      if (other.interrupted) return finish(out, Status::interrupted);
      Errors apart = difference(fine.sums, other.sums, scale, request.threads);
      extrapolate(apart, twin_safety, fine.sums, scale);
      if (apart.scaled > e.scaled) e = std::move(apart);
    }
    previous = step;
    coarser_order = rules[k - 1].order();
    const bool spent = k + 1 < rules.size() &&
                       out.evaluations + grid_points(rules[k + 1], p.dimensions()) > budget;
    if (e.scaled <= s.tol || k + 1 == rules.size() || spent) {
      out.value = std::move(fine.sums);
      out.error = std::move(e);
      out.method = "adaptive Gauss-Hermite";
      out.order = rules[k].order();
      out.points = fine.points;
      out.termination = out.error.scaled <= s.tol ? Termination::converged
                        : spent                   ? Termination::budget
                                                  : Termination::rounding_floor;
      return true;
    }
    coarse = std::move(fine);
    fine = grid_sums(p, request, rules[k + 1], &mode, 0, out, stop);
    if (fine.interrupted) return finish(out, Status::interrupted);
  }
}

// Grids whose difference (as a scaled error) is at most this give units
// as good as those of the nested rules' loose pass (see kronrod()).
const double settled_units = 1e-3;

// Nested adaptive Gauss-Kronrod rules to tol, over a box around the mode
// outside of which the integrand has at most a thousandth of the tolerance.
// `grid_result` (a Gauss-Hermite grid's sums) gives the first units, and
// where it is `settled` (within settled_units of a coarser grid) the units
// of the tolerance as well.
inline bool kronrod(const Problem& p, const Request& request, const Mode& mode,
                    const std::vector<bool>& sharp, const Settings& s, double budget,
                    const Summary& grid_result, bool settled, Integral& out,
                    Interrupter& stop) {
  const arma::uword r = p.dimensions();
  const arma::vec scale = moment_scale(grid_result, p, request);
  // g is at least 1-strongly concave, so exp(g(u)) <= exp(g(mode))
  // exp(-|u - mode|^2 / 2), whose mass beyond half-width h in any of r
  // dimensions is at most 2 r Q(h) exp(g(mode)). With moments the tail is
  // weighted by how far the conditional means reach there, squared.
  const double log_mode = log_integrand_at(p, mode.u);
  const double log_reference = std::isfinite(grid_result.log_prob)
                                   ? grid_result.log_prob
                                   : log_mode - r * normal::log_sqrt_2pi;
  const double log_peak = log_mode + std::log(2.0 * r);
  const arma::vec centre =
      grid_result.mean.n_elem > 0 ? grid_result.mean : arma::vec(arma::zeros(scale.n_elem));
  const double reach_from = arma::norm(mode.u) + 1 + std::sqrt(static_cast<double>(r));
  const double log_target = std::log(1e-3 * s.tol) - log_peak + log_reference;
  double half_width = std::max(6.0, normal::upper_quantile_of_log(log_target));
  const bool weighted = centre.n_elem > 0;
  if (weighted) {
    const double reach = moment_reach(p, reach_from + half_width, centre, scale, request);
    half_width = std::max(half_width,
                          normal::upper_quantile_of_log(log_target - 2 * std::log(reach)));
  }
  const arma::vec width = arma::clamp(2 / arma::sqrt(mode.curvature.diag()), 0, 1);

  // The grid's sums may be far off at sharp edges; unless they are settled,
  // a first, loose pass of the rules, to a relative accuracy that does not
  // depend on how far off they are, gives the reference that the tolerance
  // is relative to, from its nodes' means and variances alone. It only sets
  // the units, and gets a quarter of the budget.
  const Reference guess{log_reference, centre, scale, request};
  KronrodResult loose;
  if (!settled) {
    loose = adaptive_kronrod(p, sharp, guess, mode.u, half_width, width,
                             std::max(settled_units, s.tol), 0.0, budget / 4, stop);
    if (loose.termination == Termination::interrupted) return finish(out, Status::interrupted);
  }
  const Summary first = settled ? grid_result : grid_moments(p, request, loose.grid);
  const Reference reference{std::isfinite(first.log_prob) ? first.log_prob : log_reference,
                            first.mean.n_elem > 0 ? first.mean : centre,
                            moment_scale(first, p, request), request};
  out.evaluations += loose.evaluations;
  KronrodResult result = adaptive_kronrod(p, sharp, reference, mode.u, half_width, width, 0.0,
                                          0.25 * s.tol, budget - loose.evaluations, stop);
  out.evaluations += result.evaluations;
  if (result.termination == Termination::interrupted) return finish(out, Status::interrupted);
  // the tail beyond the box, in the units of the reference
  const double tail =
      std::exp(log_peak + normal::log_cdf(-half_width) - reference.log_prob);
  result.error.a0 += tail;
  if (weighted) {
    const double reach =
        moment_reach(p, reach_from + half_width, reference.centre, reference.scale, request);
    result.error.a1 += tail * reach;
    result.error.a2 += tail * reach * reach;
  }
  if (!summarise(p, result.grid, request, out.value, stop))
    return finish(out, Status::interrupted);
  out.error = kronrod_errors(result.value, result.error, reference.scale);
  // the tolerance is relative to the truncated standard deviations found, not
  // to those of the first guess
  at_least_rounding(out.error, out.value, moment_scale(out.value, p, request));
  // where every piece's sum underflowed against the reference, the ratios
  // of the estimates are 0 / 0
  if (std::isnan(out.error.scaled)) out.error = unknown_errors(out.value);
  out.method = "adaptive Gauss-Kronrod";
  out.order = 0;
  out.points = result.grid.u.n_rows;
  const bool converged = out.error.scaled <= s.tol &&
                         (result.termination == Termination::converged ||
                          result.termination == Termination::budget);
  const bool spent = loose.termination == Termination::budget ||
                     result.termination == Termination::budget;
  out.termination = converged ? Termination::converged
                    : spent   ? Termination::budget
                              : Termination::rounding_floor;
  return true;
}

// Whether the nested rules fit in what is left of the budget: a loose pass
// with a quarter of it, and the pass to tol.
inline bool kronrod_fits(const Problem& p, double budget) {
  return budget / 4 >= kronrod_minimum(p.dimensions()) &&
         budget * 3 / 4 >= kronrod_minimum(p.dimensions());
}

// Whether some coordinate's interval has probability zero under its own
// marginal distribution, which makes the rectangle's zero: on its standard
// scale, the coordinate is normal with variance 1 + |s_i|^2.
inline bool has_impossible_coordinate(const Problem& p) {
  for (arma::uword i = 0; i < p.coordinates(); ++i) {
    // the norm of (1, s_i), safe from overflow
    const double spread = arma::norm(arma::join_rows(arma::rowvec{1.0}, p.slopes.row(i)));
    const double a = p.a[i] / spread;
    const double log_p = p.is_exact(i) ? normal::log_density(a)
                                       : log_probability(interval_term(a, p.b[i] / spread, false));
    if (log_p == -infinity) return true;
  }
  return false;
}

// A grid of the given order (rules[1]) with its error against rules[0]
// (unknown, Inf, where rules[0] is no coarser). Where every point of it has probability zero and no coordinate explains
// that, the grid has missed the rectangle.
inline void fixed_order(const Problem& p, const Request& request,
                        const std::vector<Rule>& rules, const Mode* mode, const Settings& s,
                        Integral& out, Interrupter& stop) {
  GridSums fine = grid_sums(p, request, rules[1], mode, s.prune, out, stop);
  if (fine.interrupted) return (void)finish(out, Status::interrupted);
  if (fine.sums.log_prob == -infinity) {
    if (!has_impossible_coordinate(p)) return (void)finish(out, Status::grid_misses_rectangle);
    // a probability of zero, exactly
    out.value = std::move(fine.sums);
    out.method = mode ? "adaptive Gauss-Hermite" : "plain Gauss-Hermite";
    out.order = rules[1].order();
    return;
  }
  out.method = mode ? "adaptive Gauss-Hermite" : "plain Gauss-Hermite";
  out.order = rules[1].order();
  out.points = fine.points;
  // order 1 has no coarser grid to compare with: its error is unknown
  if (rules[0].order() >= rules[1].order()) {
    out.error = unknown_errors(fine.sums);
    out.value = std::move(fine.sums);
    return;
  }
  GridSums coarse = grid_sums(p, request, rules[0], mode, s.prune, out, stop);
  if (coarse.interrupted) return (void)finish(out, Status::interrupted);
  // every element gets the largest difference, so that none that agreed by
  // chance (a symmetric model's mean, say) is trusted alone. At a sharp edge
  // the rules converge slowly, the two grids err alike, and their difference
  // can fall short of the error: there it is taken ten times.
  const arma::vec scale = moment_scale(fine.sums, p, request);
  out.error = difference(fine.sums, coarse.sums, scale, request.threads);
  const bool slow = has_sharp_edge(p, mode);
  if (std::isfinite(out.error.scaled))
    extrapolate(out.error, slow ? convergence_safety : 1.0, fine.sums, scale);
  out.value = std::move(fine.sums);
}

// The better of two results: the one that reached tol, or the one with the
// smaller estimated error.
inline void keep_better(Integral& out, Integral&& other, double tol) {
  const bool out_ok = out.error.scaled <= tol, other_ok = other.error.scaled <= tol;
  const double evaluations = out.evaluations + other.evaluations;
  const double asked = std::max(out.points_asked, other.points_asked);
  const bool spent =
      out.termination == Termination::budget || other.termination == Termination::budget;
  if ((other_ok && !out_ok) || (other_ok == out_ok && other.error.scaled < out.error.scaled))
    out = std::move(other);
  out.evaluations = evaluations;
  out.points_asked = asked;
  if (out.termination != Termination::converged && spent) out.termination = Termination::budget;
}

// Over this many factors and more, sparse grids take the place of the
// tensor grids' ladder.
const arma::uword sparse_from_dimensions = 3;

// The sums of a sparse grid, counted in `record`; false, with nothing
// summed, where they would take its evaluations past `budget`.
inline bool sparse_sums(const Problem& p, const Request& request, const LatentGrid& grid,
                        double budget, Integral& record, GridSums& out, Interrupter& stop) {
  out.points = grid.u.n_rows;
  record.points_asked = std::max(record.points_asked, out.points);
  if (record.evaluations + out.points > budget) {
    record.termination = Termination::budget;
    return false;
  }
  record.evaluations += out.points;
  out.interrupted = !summarise(p, grid, request, out.sums, stop);
  return !out.interrupted;
}

// The difference of two sparse grids as the error of the finer, `ratio`
// times it and at least `at_least`, for every element (see extrapolate()),
// with the rounding of sums whose weights cancel: a few units in the last
// place of the largest terms.
inline Errors sparse_errors(const Summary& fine, const Summary& coarse, const Problem& p,
                            const Request& request, double ratio, double at_least = 0.0) {
  const arma::vec scale = moment_scale(fine, p, request);
  Errors e = difference(fine, coarse, scale, request.threads);
  if (!std::isfinite(e.scaled)) return e;
  e.scaled = std::max(ratio * e.scaled, at_least);
  extrapolate(e, 1.0, fine, scale);
  const double rounding = 64 * std::numeric_limits<double>::epsilon() *
                          std::max(fine.cancellation, coarse.cancellation);
  e.prob_relative += rounding;
  e.log_prob += rounding;
  e.mean += rounding * scale;
  e.cov_bound += rounding;
  e.scaled += rounding;
  return e;
}

// The larger of the errors of `fine` against each of two coarser grids:
// the sparse grids' errors do not fall steadily with the level, and two
// grids in a row can err alike.
inline Errors sparse_errors(const Summary& fine, const Summary& coarse,
                            const Summary& coarser, const Problem& p, const Request& request,
                            double ratio, double at_least = 0.0) {
  Errors one = sparse_errors(fine, coarse, p, request, ratio, at_least);
  Errors two = sparse_errors(fine, coarser, p, request, ratio, at_least);
  return two.scaled > one.scaled ? two : one;
}

// The error of the last of three adaptive sparse grids. Their difference
// `step` from the one before is, as good as, the error of that one; where
// it is less than a twentieth of the difference a grid earlier, `before`,
// the grids converge, and the error of the last is taken to fall by as much
// again, times twenty (the errors fall about geometrically in the points on
// smooth integrands, if not steadily). Elsewhere the grids have not settled
// yet: the error is the larger difference from either grid before. What the
// active indices may still add to the probability is a floor under it.
const double decay_safety = 20.0;

inline Errors decay_errors(const Summary& fine, const Summary& coarse, const Summary& coarser,
                           const Problem& p, const Request& request, double active) {
  const arma::vec scale = moment_scale(fine, p, request);
  const double step = difference(fine, coarse, scale, request.threads).scaled;
  // a grid whose weights cancelled to no probability has no moments, and
  // no scale to measure the grids before in
  if (!std::isfinite(step)) return unknown_errors(fine);
  const double before = difference(coarse, coarser, scale, request.threads).scaled;
  if (decay_safety * step < before)
    return sparse_errors(fine, coarse, p, request, decay_safety * step / before, active);
  return sparse_errors(fine, coarse, coarser, p, request, 1.0, active);
}

inline void take_sparse(Integral& out, GridSums&& grid, Errors&& error, double tol) {
  out.value = std::move(grid.sums);
  out.error = std::move(error);
  out.method = "adaptive sparse Gauss-Hermite";
  out.order = 0;
  out.points = grid.points;
  if (out.error.scaled <= tol) out.termination = Termination::converged;
}

// The highest level whose classical grid takes at most `points` (counted
// as smolyak_work() counts them): the adaptive grids explore every
// direction to it.
inline int explored_level(arma::uword r, double points) {
  int level = 1;
  while (level < max_sparse_level && smolyak_work(r, level + 1) <= points) ++level;
  return level;
}

// A grid within this many times tol by its own estimate is compared with
// its twin already: that estimate, which compares the grids before, can lag
// a grid or two behind this one.
const double twin_from = 100.0;

// Grows `twin` to at least the points of `search` and sums its grid: the
// same kind of grid, adapted on its own along other axes. False, with
// nothing summed, when interrupted or out of budget.
inline bool grow_twin(const Problem& p, const Request& request, SparseSearch& twin,
                      const SparseSearch& search, const Settings& s, Integral& out,
                      GridSums& sums, Interrupter& stop) {
  if (twin.points() == 0 && !twin.start()) return false;
  while (twin.points() < search.points() && twin.refine(false)) {
  }
  twin.explore(explored_level(p.dimensions(), twin.points()));
  if (twin.interrupted || twin.budget_spent) return false;
  return sparse_sums(p, request, twin.grid(), s.budget - search.overhead - twin.overhead, out,
                     sums, stop);
}

// Dimension-adaptive sparse grids, each at least half as large again as the
// one before and holding the classical grid of explored_level(), until the
// error of the last (see decay_errors()) is within tol; false when
// interrupted. Once the probability's surpluses have all but vanished while
// the grids still disagree, every active direction is refined at once, so
// that moments that converge more slowly are not left behind. Successive
// grids can agree while a feature of the integrand that none of them has
// resolved yet keeps them all off alike: a grid that is within tol by its
// own estimate (or within twin_from times tol) is checked against a twin of
// as many points on turned axes (see twin_rotation()), and (times
// twin_safety) their difference is then its error, unless the settings
// leave the check out.
inline bool adaptive_sparse(const Problem& p, const Request& request, const Mode& mode,
                            const Settings& s, Integral& out, Interrupter& stop) {
  SparseSearch search(p, mode, s.budget, out.evaluations, stop, request.threads);
  GridSums coarser, coarse;
  const bool started =
      search.start() && sparse_sums(p, request, search.grid(), s.budget, out, coarse, stop);
  if (search.interrupted || coarse.interrupted) return finish(out, Status::interrupted);
  Errors error = unknown_errors(coarse.sums);
  if (!started) {
    out.error = error;
    out.termination = Termination::budget;
    return true;
  }
  const arma::uword r = p.dimensions();
  const arma::mat rotation = twin_rotation(r);
  SparseSearch twin(p, mode, s.budget, out.evaluations, stop, request.threads, &rotation);
  for (;;) {
    const double points = search.points();
    const bool all = search.active_difference() <= 0.1 * s.tol;
    while (search.points() < 1.5 * points && search.refine(all)) {
    }
    search.explore(explored_level(r, search.points()));
    if (search.interrupted) return finish(out, Status::interrupted);
    if (search.points() == points) break;
    GridSums fine;
    if (!sparse_sums(p, request, search.grid(), s.budget - search.overhead - twin.overhead, out,
                     fine, stop)) {
      if (fine.interrupted) return finish(out, Status::interrupted);
      break;
    }
    error = coarser.points > 0 ? decay_errors(fine.sums, coarse.sums, coarser.sums, p, request,
                                              search.active_difference())
                               : unknown_errors(fine.sums);
    coarser = std::move(coarse);
    coarse = std::move(fine);
    const bool within = error.scaled <= s.tol;
    if (!s.twin_check) {
      if (within) break;
      continue;
    }
    if (error.scaled > twin_from * s.tol) continue;
    GridSums other;
    if (!grow_twin(p, request, twin, search, s, out, other, stop)) {
      if (twin.interrupted || other.interrupted) return finish(out, Status::interrupted);
      // the grids may still grow without their twin
      if (!within) continue;
      // the grid is not known to be within tol
      error = sparse_errors(coarse.sums, coarser.sums, p, request, 1.0,
                            search.active_difference());
      break;
    }
    // the twin measures this grid's error; the grids before, which its own
    // estimate compares, measure more their own. A grid beyond tol by its
    // own estimate keeps that estimate unless its twin puts it within.
    const Errors apart = sparse_errors(coarse.sums, other.sums, p, request, twin_safety,
                                       search.active_difference());
    if (within || apart.scaled <= s.tol) error = apart;
    if (error.scaled <= s.tol) break;
  }
  const bool spent =
      out.termination == Termination::budget || search.budget_spent || twin.budget_spent;
  out.termination = spent ? Termination::budget : Termination::rounding_floor;
  take_sparse(out, std::move(coarse), std::move(error), s.tol);
  return true;
}

// The classical sparse grid of the given level with its error against the
// two levels below (the one below where there is one only), ten times their
// difference at a sharp edge, as for a fixed order.
inline void fixed_level(const Problem& p, const Request& request, const Mode& mode,
                        const Settings& s, Integral& out, Interrupter& stop) {
  GridSums sums[3];
  const arma::uword r = p.dimensions();
  const int levels[3] = {s.level, s.level - 1, std::max(1, s.level - 2)};
  for (int k = 0; k < 3; ++k) {
    LatentGrid grid;
    if (!sparse_grid(smolyak_indices(r, levels[k], &stop), mode, grid, stop) ||
        !sparse_sums(p, request, grid, infinity, out, sums[k], stop))
      return (void)finish(out, Status::interrupted);
  }
  const double ratio = has_sharp_edge(p, &mode) ? convergence_safety : 1.0;
  Errors error = sparse_errors(sums[0].sums, sums[1].sums, sums[2].sums, p, request, ratio);
  take_sparse(out, std::move(sums[0]), std::move(error), s.tol);
  out.termination = Termination::converged;
}

// The highest order up to `max_order` whose tensor grid, with that of half
// the order, fits in `budget` evaluations over r factors; 0 where none of
// order 2 does.
inline int fitting_order(double budget, arma::uword r, int max_order) {
  int order = 0;
  const auto points = [r](int k) { return std::pow(double(k), double(r)); };
  while (order < max_order && points(order + 1) + points((order + 1) / 2) <= budget)
    ++order;
  return order >= 2 ? order : 0;
}

// Over many factors: sparse grids, and where they stop short of tol, the
// ladder's tensor grids as well if they fit in what is left of the budget,
// whichever comes closer. At a sharp edge the grids converge slowly and
// carry large index sets: there they get a tenth of the budget, so that the
// answer, with its error, comes within seconds. Sparse grids that found no
// probability (their weights cancelled to a negative sum, or the budget
// allowed none) always get tensor grids: the ladder's where they fit in the
// budget, else the largest that does, over many factors.
inline void sparse_or_ladder(const Problem& p, const Request& request,
                             const std::vector<Rule>& rules, const std::vector<Rule>& lower,
                             const Mode& mode, const Settings& s, Integral& out,
                             Interrupter& stop) {
  Settings sparse_settings = s;
  if (any(sharp_coordinates(p, mode.curvature))) sparse_settings.budget = s.budget / 10;
  if (!adaptive_sparse(p, request, mode, sparse_settings, out, stop) ||
      out.termination == Termination::converged)
    return;
  const arma::uword r = p.dimensions();
  const double left = s.budget - out.evaluations;
  const bool found = std::isfinite(out.value.log_prob);
  std::vector<Rule> tensor = rules;
  if (grid_points(rules[0], r) + grid_points(rules[1], r) > left) {
    const int order = fitting_order(left, r, static_cast<int>(lower.size()));
    if (found || order == 0) return;
    tensor = {lower[std::max(1, order / 2) - 1], lower[order - 1]};
  }
  Integral ladder;
  const GridSums fine = grid_sums(p, request, tensor[1], &mode, 0, ladder, stop);
  if (fine.interrupted) return (void)finish(out, Status::interrupted);
  if (!climb_ladder(p, request, tensor, lower, mode, s, left, fine, ladder, stop))
    return (void)finish(out, ladder.status);
  keep_better(out, std::move(ladder), s.tol);
}

// From this order on, two successive grids of the ladder that agree to
// settled_units give the nested rules their units.
const int settled_order = 10;

// The coarser rule k of the pair (k, k + 1) that settled_grid() compares:
// the first from settled_order on (rules[1] at the earliest), else the last
// but one.
inline std::size_t settled_rule(const std::vector<Rule>& rules) {
  std::size_t k = 1;
  while (k + 1 < rules.size() && rules[k].order() < settled_order) ++k;
  return std::min(k, rules.size() - 2);
}

// The evaluations of the grids that settled_grid() adds to rules[1]'s.
inline double settled_grid_points(const std::vector<Rule>& rules, arma::uword r) {
  const std::size_t k = settled_rule(rules);
  double points = 0.0;
  for (std::size_t j : {k, k + 1})
    if (j != 1) points += grid_points(rules[j], r);
  return points;
}

// Whether two successive grids of the ladder from settled_order on (see
// settled_rule()) agree to settled_units, the finer one's sums in `units`.
// `fine` holds the sums of rules[1]. Where interrupted, `units` says so.
inline bool settled_grid(const Problem& p, const Request& request,
                         const std::vector<Rule>& rules, const Mode& mode,
                         const GridSums& fine, Integral& out, GridSums& units,
                         Interrupter& stop) {
  // the units need no second derivatives
  Request check = request;
  check.hessian = false;
  const auto sums_of = [&](std::size_t j) {
    return j == 1 ? fine : grid_sums(p, check, rules[j], &mode, 0, out, stop);
  };
  const std::size_t k = settled_rule(rules);
  const GridSums coarse = sums_of(k);
  if (coarse.interrupted) return (units.interrupted = true, false);
  units = sums_of(k + 1);
  if (units.interrupted) return false;
  return difference(units.sums, coarse.sums, moment_scale(units.sums, p, request),
                    request.threads)
             .scaled <= settled_units;
}

// The evaluations of an integrand of n coordinates that `budget` allows:
// each counts as n / limits::budget_coordinates evaluations, and at least
// as one.
inline double evaluation_budget(double budget, arma::uword n) {
  return budget * limits::budget_coordinates /
         std::max(limits::budget_coordinates, static_cast<double>(n));
}

inline void integrate_unguarded(const Problem& p, const Request& request,
                                const std::vector<Rule>& rules,
                                const std::vector<Rule>& lower, const Settings& s,
                                Integral& out, Interrupter& stop) {
  if (p.dimensions() == 0) {
    GridSums one;
    if (!summarise(p, single_point_grid(), request, one.sums, stop))
      return (void)finish(out, Status::interrupted);
    out.error = difference(one.sums, one.sums, moment_scale(one.sums, p, request), 1);
    out.value = std::move(one.sums);
    out.method = "single point";
    out.points = out.evaluations = 1;
    return;
  }
  if (s.order > 0 && !s.adaptive) return fixed_order(p, request, rules, nullptr, s, out, stop);
  const Mode mode = latent_mode(p);
  if (mode.status != Status::done) return (void)finish(out, mode.status);
  if (s.level > 0 && p.dimensions() <= max_sparse_dimensions)
    return fixed_level(p, request, mode, s, out, stop);
  if (s.order > 0) return fixed_order(p, request, rules, &mode, s, out, stop);
  if (p.dimensions() >= sparse_from_dimensions && p.dimensions() <= max_sparse_dimensions)
    return sparse_or_ladder(p, request, rules, lower, mode, s, out, stop);

  const GridSums fine = grid_sums(p, request, rules[1], &mode, 0, out, stop);
  if (fine.interrupted) return (void)finish(out, Status::interrupted);
  const std::vector<bool> sharp = sharp_coordinates(p, mode.curvature);
  // Nested rules over three or more factors need far more evaluations than
  // any budget; the ladder is the better bet there.
  const bool kronrod_can_finish = p.dimensions() <= 2;
  // the ladder after the rules needs its coarsest grid at least
  const double ladder_start = grid_points(rules[0], p.dimensions());
  const bool take_kronrod =
      any(sharp) && kronrod_can_finish &&
      kronrod_fits(p, s.budget - out.evaluations - ladder_start -
                          settled_grid_points(rules, p.dimensions()));
  if (take_kronrod) {
    GridSums units;
    const bool settled = settled_grid(p, request, rules, mode, fine, out, units, stop);
    if (units.interrupted) return (void)finish(out, Status::interrupted);
    if (!kronrod(p, request, mode, sharp, s, s.budget - out.evaluations - ladder_start,
                 units.sums, settled, out, stop))
      return;
    if (out.termination == Termination::converged) return;
    Integral ladder;
    if (!climb_ladder(p, request, rules, lower, mode, s, s.budget - out.evaluations, fine,
                      ladder, stop))
      return (void)finish(out, ladder.status);
    return keep_better(out, std::move(ladder), s.tol);
  }
  if (!climb_ladder(p, request, rules, lower, mode, s, s.budget, fine, out, stop) ||
      out.termination == Termination::converged ||
      !kronrod_can_finish || !kronrod_fits(p, s.budget - out.evaluations))
    return;
  Integral rules_result;
  rules_result.evaluations = 0;
  // the ladder's last grid, where it is within settled_units, sets the units
  const bool settled = out.error.scaled <= settled_units;
  if (!kronrod(p, request, mode, sharp, s, s.budget - out.evaluations,
               settled ? out.value : fine.sums, settled, rules_result, stop))
    return (void)finish(out, rules_result.status);
  keep_better(out, std::move(rules_result), s.tol);
}

// Whether the rules and settings are ones that integrate() can use: two
// rules or more, each with nodes and as many weights, lower rules of orders
// 1, 2, ... in turn, a positive tol and a budget that is not negative.
inline bool usable_arguments(const std::vector<Rule>& rules, const std::vector<Rule>& lower,
                             const Settings& s) {
  if (rules.size() < 2 || !(s.tol > 0) || !(s.budget >= 0)) return false;
  const auto usable = [](const Rule& rule) {
    return rule.nodes.n_elem > 0 && rule.nodes.n_elem == rule.weights.n_elem;
  };
  for (const Rule& rule : rules)
    if (!usable(rule)) return false;
  for (std::size_t k = 0; k < lower.size(); ++k)
    if (!usable(lower[k]) || lower[k].order() != static_cast<int>(k) + 1) return false;
  return true;
}

}  // namespace detail

// The integral of problem `p` over its factors, as `request` asks: to
// `settings.tol` by the rules given (from ladder_orders()), or at a fixed
// order (`rules` then that order's half and the order itself). `lower`
// holds the rules of orders 1, 2, ..., up to the order of rules[1], for the
// grids below the ladder's: the check of its first step, and, over many
// factors, the largest tensor grid that fits what is left of the budget;
// without them those grids are left out. The integrator builds no rule of
// its own. Never throws:
// unusable rules or settings come back as Status::invalid_arguments, memory
// exhaustion as Status::out_of_memory, any other exception as Status::failed
// with its message in `failure`. Where `settings.order` is 0 and the
// estimated error stays above tol, the termination says why.
inline Integral integrate(const Problem& p, const Request& request,
                          const std::vector<Rule>& rules, const std::vector<Rule>& lower,
                          const Settings& settings, Interrupter& stop) {
  Integral out;
  if (!detail::usable_arguments(rules, lower, settings)) {
    out.status = Status::invalid_arguments;
    return out;
  }
  Settings s = settings;
  s.budget = detail::evaluation_budget(settings.budget, p.coordinates());
  try {
    detail::integrate_unguarded(p, request, rules, lower, s, out, stop);
  } catch (const std::bad_alloc&) {
    out.status = Status::out_of_memory;
  } catch (const std::exception& e) {
    out.status = Status::failed;
    out.failure = e.what();
  } catch (...) {
    out.status = Status::failed;
    out.failure = "an exception that is not a std::exception";
  }
  if (out.status == Status::interrupted)
    out.termination = Termination::interrupted;
  else if (out.status != Status::done && out.status != Status::zero_probability)
    out.termination = Termination::failed;
  // a probability, whatever the rounding of its sums; with an exact
  // coordinate the row's likelihood is a density, which may exceed 1
  if (std::find(p.exact.begin(), p.exact.end(), true) == p.exact.end())
    out.value.log_prob = std::min(0.0, out.value.log_prob);
  // an estimate that could not be formed is unknown, not a number to compare
  if (std::isnan(out.error.scaled)) out.error = detail::unknown_errors(out.value);
  if (out.status == Status::done) clamp_variances(out.value);
  if (out.status == Status::done && out.value.log_prob == -detail::infinity &&
      (request.moments || request.factors || request.score))
    out.status = Status::zero_probability;
  return out;
}

}  // namespace quadmom

#endif
