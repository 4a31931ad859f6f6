// The factor model's integral on the nested Gauss-Kronrod rules of
// gauss_kronrod.h: its integrand over the whitened factors as a vector of
// tracked integrals, and the starting cuts where a sharp coordinate's bound
// crosses its conditional mean, where the integrand has an edge.
#ifndef QUADMOM_MODEL_KRONROD_H
#define QUADMOM_MODEL_KRONROD_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <vector>

#include "gauss_kronrod.h"
#include "kernel.h"

namespace quadmom {

// The reference a rule's integrals are scaled by: a probability (its log),
// and a centre and scale for each element of a Summary's mean (on the
// centred scale), so that every tracked quantity is about 1 and one
// tolerance fits them all.
struct Reference {
  double log_prob;
  arma::vec centre, scale;
  Request request;
};

// Integrals over a region of the latent space, divided by the reference
// probability: a0 of the integrand, a1 of the integrand times the
// standardised conditional means d = (mean - centre) / scale, a2 of the
// integrand times the diagonal of d d' + conditional covariance /
// (scale scale'), and `s` of the integrand times the score terms. Only the
// diagonal of the second moments is tracked, so that a piece holds O(n)
// numbers whatever its coordinates: the covariance itself is summed once,
// over the final nodes, and its errors off the diagonal are taken from
// those on it (see kronrod_errors()).
struct Tracked {
  double a0 = 0.0;
  arma::vec a1, a2, s;
};

// The final nodes of the rules (a grid for the Accumulator), the tracked
// integrals, their estimated errors, the evaluations of the integrand and
// why the rules stopped.
struct KronrodResult {
  LatentGrid grid;
  Tracked value, error;
  double evaluations = 0.0;
  Termination termination = Termination::converged;
};

namespace detail {

// `count` elements of v from `from`, none when count is 0.
inline arma::vec segment(const arma::vec& v, arma::uword from, arma::uword count) {
  return count == 0 ? arma::vec() : arma::vec(v.subvec(from, from + count - 1));
}

// Beyond this many sharp bounds the corners of their lines are not seeded:
// their number grows with its square.
const arma::uword max_seeded_lines = 40;
// Starting points on either side of an edge, in its widths (the coordinate's
// sd over its slope): the rules meet the edge at its own scale at once,
// instead of bisecting down to it.
const double edge_widths[] = {2.0, 6.0, 18.0};
// Where the log-integrand is this far below its value at the mode, an edge
// or corner there adds nothing that a seeded start would resolve.
const double negligible_log = 60.0;
// The most pieces the regular cuts of the outermost dimension make.
const double max_regular_cuts = 64.0;

// The integrand times the N(0, I) density at each point, as the tracked
// integrals of one point each, packed as (a0, a1, a2, s).
class TrackedIntegrand {
 public:
  TrackedIntegrand(const Problem& model, const Reference& reference)
      : model_(model), reference_(reference), request_(without_hessian(reference.request)),
        terms_(Accumulator::for_points(model, request_)), m_(reference.centre.n_elem),
        s_(reference.request.score ? model.coordinates() * (4 + model.dimensions()) : 0) {}

  arma::uword size() const { return 1 + 2 * m_ + s_; }
  // the score's errors are reported, not refined
  arma::uword refined() const { return 1 + 2 * m_; }

  void operator()(const arma::mat& x, arma::mat& values) const {
    LatentGrid grid;
    grid.u = x.t();
    grid.log_weight = -0.5 * arma::sum(arma::square(grid.u), 1) -
                      x.n_rows * normal::log_sqrt_2pi - reference_.log_prob;
    values.zeros(size(), x.n_cols);
    arma::vec log_p;
    arma::mat means, variances, scores;
    terms_.each_point(grid, 0, x.n_cols, log_p, means, variances, scores);
    for (arma::uword k = 0; k < x.n_cols; ++k) {
      if (!(log_p[k] > minus_infinity)) continue;
      pack(std::exp(log_p[k]), means, variances, scores, k, values.colptr(k));
    }
  }

  Tracked unpacked(const arma::vec& v) const {
    Tracked t;
    t.a0 = v[0];
    t.a1 = segment(v, 1, m_);
    t.a2 = segment(v, 1 + m_, m_);
    t.s = segment(v, 1 + 2 * m_, s_);
    return t;
  }

 private:
  // the per-point second derivatives would be summed over the final nodes
  // only, never here
  static Request without_hessian(Request request) {
    request.hessian = false;
    return request;
  }

  // Point k's tracked terms: its conditional variances are those of the
  // coordinates, none of the factors, which the point fixes.
  void pack(double a0, const arma::mat& means, const arma::mat& variances,
            const arma::mat& scores, arma::uword k, double* out) const {
    out[0] = a0;
    for (arma::uword j = 0; j < s_; ++j) out[1 + 2 * m_ + j] = a0 * scores.at(j, k);
    for (arma::uword i = 0; i < m_; ++i) {
      const double scale = reference_.scale[i];
      const double d = (means.at(i, k) - reference_.centre[i]) / scale;
      const double variance = i < variances.n_rows ? variances.at(i, k) : 0.0;
      out[1 + i] = a0 * d;
      out[1 + m_ + i] = a0 * (d * d + variance / (scale * scale));
    }
  }

  const Problem& model_;
  const Reference& reference_;
  Request request_;
  // kept from batch to batch with its buffers
  mutable Accumulator terms_;
  arma::uword m_, s_;
};

// The starting cuts of each dimension of the box centre +- half_width: its
// ends, the points every `width` apart from the centre, and the crossings
// of the sharp bounds.
class ModelCuts {
 public:
  ModelCuts(const Problem& model, const std::vector<bool>& sharp, const arma::vec& centre,
            double half_width, const arma::vec& width)
      : model_(model), sharp_(sharp), centre_(centre), half_width_(half_width), width_(width),
        r_(model.dimensions()), log_peak_(log_integrand_at(model, centre)) {}

  std::vector<double> operator()(arma::uword d, const arma::vec& outer) const {
    const double lo = centre_[d] - half_width_, hi = centre_[d] + half_width_;
    std::vector<double> cuts = crossings(d, outer);
    // inner integrals start from their edges and the centre alone: the
    // regular cuts of the outer one would be paid again at each of its nodes.
    // A peak far narrower than the box gets a few cuts at its own scale
    // instead of regular ones all across.
    const double step =
        d == 0 ? std::max(std::min(width_[d], half_width_), 2 * half_width_ / max_regular_cuts)
               : half_width_;
    for (double x = centre_[d] - std::floor(half_width_ / step) * step; x < hi; x += step)
      cuts.push_back(x);
    if (d == 0 && width_[d] < step)
      for (double k : edge_widths) {
        cuts.push_back(centre_[d] - k * width_[d]);
        cuts.push_back(centre_[d] + k * width_[d]);
      }
    cuts.push_back(lo);
    cuts.push_back(hi);
    std::sort(cuts.begin(), cuts.end());
    std::vector<double> kept;
    const double too_close = 1e-9 * half_width_;
    for (double x : cuts) {
      if (x < lo || x > hi) continue;
      if (!kept.empty() && x - kept.back() <= too_close) continue;
      kept.push_back(x);
    }
    if (kept.back() < hi) kept.back() = hi;
    return kept;
  }

 private:
  // Where, in dimension d, a sharp bound crosses its conditional mean: in
  // the last dimension the crossing of each bound, with points a few of its
  // widths to either side so that the rules start at the edge's own scale;
  // in the last but one the corners where two bounds' lines meet, and the
  // lines along the last axis. Crossings and corners where the integrand is
  // negligible start nothing.
  std::vector<double> crossings(arma::uword d, const arma::vec& outer) const {
    std::vector<double> out;
    if (d + 2 < r_) return out;
    struct Line {
      double s, t, rest;  // s u_d + t u_{d+1} = rest, crossed over a width of 1
    };
    std::vector<Line> lines;
    for (arma::uword i = 0; i < model_.coordinates(); ++i) {
      if (!sharp_[i] || model_.is_exact(i)) continue;
      double fixed = 0.0;
      for (arma::uword k = 0; k < d; ++k) fixed += model_.slopes.at(i, k) * outer[k];
      const double s = model_.slopes.at(i, d);
      const double t = d + 1 < r_ ? model_.slopes.at(i, d + 1) : 0.0;
      for (double bound : {model_.a[i], model_.b[i]})
        if (std::isfinite(bound)) lines.push_back({s, t, bound - fixed});
    }
    arma::vec at(r_);
    if (d > 0) at.head(d) = outer;
    for (const Line& l : lines) {
      if (std::fabs(l.t) > 1e-12 * std::fabs(l.s)) continue;
      const double x = l.rest / l.s;
      if (d + 1 == r_) {
        at[d] = x;
        if (!matters(at)) continue;
      }
      out.push_back(x);
      const double width = 1.0 / std::fabs(l.s);
      for (double k : edge_widths) {
        out.push_back(x - k * width);
        out.push_back(x + k * width);
      }
    }
    if (d + 1 == r_ || lines.size() > max_seeded_lines) return out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const Line &p = lines[i], &q = lines[j];
        const double det = p.s * q.t - p.t * q.s;
        if (std::fabs(det) <= 1e-12 * std::hypot(p.s, p.t) * std::hypot(q.s, q.t)) continue;
        at[d] = (p.rest * q.t - p.t * q.rest) / det;
        at[d + 1] = (p.s * q.rest - p.rest * q.s) / det;
        if (matters(at)) out.push_back(at[d]);
      }
    }
    return out;
  }

  // Whether the integrand at u is within a factor exp(-negligible_log) of its
  // value at the mode.
  bool matters(const arma::vec& u) const {
    return log_integrand_at(model_, u) > log_peak_ - negligible_log;
  }

  const Problem& model_;
  const std::vector<bool>& sharp_;
  arma::vec centre_;
  double half_width_;
  arma::vec width_;
  arma::uword r_;
  double log_peak_;  // the log-integrand at the centre, the mode
};

}  // namespace detail

// The probability, means and variances of the integrand over `grid`, as a
// Summary whose covariance is its diagonal alone (a factor of no columns):
// what a reference needs, in O(points x n), without forming the covariance.
// Each point's conditional moments are kept, so that the variances are
// taken about the mean found, without cancellation.
inline Summary grid_moments(const Problem& p, const Request& request, const LatentGrid& grid) {
  const arma::uword k = grid.u.n_rows;
  Request terms_request = request;
  terms_request.score = terms_request.hessian = false;
  Accumulator terms = Accumulator::for_points(p, terms_request);
  arma::vec log_p;
  arma::mat means, variances, unused;
  terms.each_point(grid, 0, k, log_p, means, variances, unused);
  // a point of no probability has no moments either
  for (arma::uword j = 0; j < k; ++j) {
    if (log_p[j] > detail::minus_infinity) continue;
    log_p[j] = detail::minus_infinity;
    means.col(j).zeros();
    variances.col(j).zeros();
  }
  // the factors' rows, which a point fixes, have no variance
  variances.resize(means.n_rows, k);
  Summary out;
  const double highest = k > 0 ? log_p.max() : detail::minus_infinity;
  if (highest == detail::minus_infinity) return out;
  const arma::vec w = arma::exp(log_p - highest);
  const double total = arma::accu(w);
  out.log_prob = highest + std::log(total);
  if (means.n_rows == 0) return out;
  out.mean = means * w / total;
  means.each_col() -= out.mean;
  out.cov_factor.set_size(means.n_rows, 0);
  out.cov_diagonal = (variances + arma::square(means)) * w / total;
  return out;
}

// Integrates over the box centre +- half_width (one element per whitened
// factor) until the largest tracked error is at most `target`, or at most
// `relative` times the largest tracked value, evaluating the integrand at no
// more than `budget` points (at least kronrod_minimum()). `width` is the
// spacing of the first subdivision in each dimension; the bounds of the
// coordinates flagged in `sharp` seed the subdivision.
inline KronrodResult adaptive_kronrod(const Problem& model, const std::vector<bool>& sharp,
                                      const Reference& reference, const arma::vec& centre,
                                      double half_width, const arma::vec& width,
                                      double relative, double target, double budget,
                                      Interrupter& stop) {
  const detail::TrackedIntegrand integrand(model, reference);
  const detail::ModelCuts cuts(model, sharp, centre, half_width, width);
  KronrodSettings settings;
  settings.relative = relative;
  settings.absolute = target;
  // the whole is about 1 in the reference's units; an inner integral that is
  // a thousandth of it need not be known better than to a small part of the
  // target
  settings.inner_relative = 0.05 * std::max(relative, target);
  settings.inner_absolute = 5e-5 * target;
  settings.refined = integrand.refined();
  settings.budget = budget;
  settings.keep_nodes = true;
  const KronrodIntegral i =
      nested_kronrod(integrand, integrand.size(), model.dimensions(), cuts, settings, stop);
  KronrodResult out;
  out.value = integrand.unpacked(i.value);
  out.error = integrand.unpacked(i.error);
  out.evaluations = i.evaluations;
  out.termination = i.termination;
  out.grid.u = i.nodes.t();
  out.grid.log_weight = arma::log(i.weights) - 0.5 * arma::sum(arma::square(out.grid.u), 1) -
                        i.nodes.n_rows * normal::log_sqrt_2pi;
  return out;
}

}  // namespace quadmom

#endif
