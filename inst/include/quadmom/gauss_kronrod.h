// Adaptive Gauss-Kronrod quadrature over the whitened factors: nested
// one-dimensional 15-point Kronrod rules, each with its embedded 7-point
// Gauss rule for the error, that bisect where the error is. The subdivision
// starts from the points where a sharp coordinate's bound crosses its
// conditional mean, where the integrand has an edge.
#ifndef QUADMOM_GAUSS_KRONROD_H
#define QUADMOM_GAUSS_KRONROD_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <limits>
#include <vector>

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
// integrand times d d' + conditional covariance / (scale scale'), and `s` of
// the integrand times the score terms.
struct Tracked {
  double a0 = 0.0;
  arma::vec a1, s;
  arma::mat a2;
  void add(const Tracked& x, double factor = 1.0) {
    a0 += factor * x.a0;
    if (a1.n_elem > 0) {
      a1 += factor * x.a1;
      a2 += factor * x.a2;
    }
    if (s.n_elem > 0) s += factor * x.s;
  }
  // adds |x - y|
  void add_difference(const Tracked& x, const Tracked& y) {
    a0 += std::fabs(x.a0 - y.a0);
    if (a1.n_elem > 0) {
      a1 += arma::abs(x.a1 - y.a1);
      a2 += arma::abs(x.a2 - y.a2);
    }
    if (s.n_elem > 0) s += arma::abs(x.s - y.s);
  }
  // the largest of the probability and moments, which the rules refine
  double largest() const {
    double out = std::fabs(a0);
    if (a1.n_elem == 0) return out;
    return std::max(out, std::max(arma::abs(a1).max(), arma::abs(a2).max()));
  }
};

// The final nodes of the rule (a grid for the Accumulator), the Kronrod
// integrals, their estimated error (the sums of |Kronrod - Gauss| over the
// final intervals, nested errors added) and the number of points at which
// the integrand was evaluated. `converged` is false when the budget of
// evaluations ran out first (`budget_spent`) or the intervals reached
// rounding; `interrupted` when the Interrupter said stop.
struct KronrodResult {
  LatentGrid grid;
  Tracked value, error;
  double evaluations = 0.0;
  bool converged = true, budget_spent = false, interrupted = false;
};

// The fewest evaluations adaptive_kronrod() needs over r dimensions: one
// piece in each.
inline double kronrod_minimum(arma::uword r) {
  return 22.0 * std::pow(15.0, static_cast<double>(r) - 1.0);
}

namespace detail {

// The 15-point Kronrod rule on (-1, 1): nodes in increasing order, and the
// weights of the 7-point Gauss rule at the odd ones (0 elsewhere).
const double kronrod_node[15] = {
    -0.991455371120812639206854697526329, -0.949107912342758524526189684047851,
    -0.864864423359769072789712788640926, -0.741531185599394439863864773280788,
    -0.586087235467691130294144845693013, -0.405845151377397166906606412076961,
    -0.207784955007898467600689403773245, 0.0,
    0.207784955007898467600689403773245,  0.405845151377397166906606412076961,
    0.586087235467691130294144845693013,  0.741531185599394439863864773280788,
    0.864864423359769072789712788640926,  0.949107912342758524526189684047851,
    0.991455371120812639206854697526329};
const double kronrod_weight[15] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714,
    0.204432940075298892414161999234649, 0.190350578064785409913256402421014,
    0.169004726639267902826583426598550, 0.140653259715525918745189590510238,
    0.104790010322250183839876322541518, 0.063092092629978553290700663189204,
    0.022935322010529224963732008058970};
const double gauss_weight[15] = {
    0.0, 0.129484966168869693270611432679082, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.381830050505118944950369775488975, 0.0, 0.417959183673469387755102040816327,
    0.0, 0.381830050505118944950369775488975, 0.0, 0.279705391489276667901467771423780,
    0.0, 0.129484966168869693270611432679082, 0.0};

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

// One interval of the subdivision, with what it holds.
struct Piece {
  double a, b;
  Tracked value, error;
  LatentGrid grid;
  double size = 0.0;  // error.largest()
};

inline LatentGrid joined(const std::vector<const LatentGrid*>& parts, arma::uword r) {
  arma::uword rows = 0;
  for (const LatentGrid* part : parts) rows += part->u.n_rows;
  LatentGrid out;
  out.u.set_size(rows, r);
  out.log_weight.set_size(rows);
  arma::uword at = 0;
  for (const LatentGrid* part : parts) {
    const arma::uword k = part->u.n_rows;
    if (k == 0) continue;
    out.u.rows(at, at + k - 1) = part->u;
    out.log_weight.subvec(at, at + k - 1) = part->log_weight;
    at += k;
  }
  return out;
}

class Nested {
 public:
  // An inner integral stops at `inner_relative` times its own size, or at
  // `inner_floor` when it is negligible next to the whole.
  Nested(const Problem& model, const std::vector<bool>& sharp, const Reference& reference,
         const arma::vec& centre, double half_width, const arma::vec& width, double budget,
         double inner_relative, double inner_floor, Interrupter& stop)
      : model_(model), sharp_(sharp), reference_(reference), centre_(centre),
        half_width_(half_width), width_(width), budget_(budget), r_(model.dimensions()),
        inner_relative_(inner_relative), inner_floor_(inner_floor), stop_(stop),
        log_peak_(log_integrand_at(model, centre)) {
    pending_ = piece_cost(0);
  }

  // The integral over dimensions d, d + 1, ... with the first d fixed at
  // `outer`, their rule weights and densities (log) in `log_weight`, until
  // its error is below `relative` times its size or `floor`.
  KronrodResult integrate(arma::uword d, const arma::rowvec& outer, double log_weight,
                          double relative, double floor) {
    // The caller has set aside the evaluations of one piece over the whole
    // range; the starting cuts take more pieces only where the budget has
    // room for them, so that the budget bounds the work whatever the shape
    // of the integrand. Their errors say what a piece short of its cuts
    // cost.
    pending_ -= piece_cost(d);
    std::vector<double> cuts = starting_cuts(d, outer);
    if (!affords((cuts.size() - 1) * piece_cost(d))) {
      cuts = {cuts.front(), cuts.back()};
      budget_spent_ = true;
    }
    pending_ += (cuts.size() - 1) * piece_cost(d);
    std::vector<Piece> pieces;
    KronrodResult out;
    out.value = zero();
    out.error = out.value;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      pieces.push_back(piece(d, outer, log_weight, cuts[k], cuts[k + 1]));
      out.value.add(pieces.back().value);
      out.error.add(pieces.back().error);
    }
    while (out.error.largest() > std::max(relative * out.value.largest(), floor)) {
      if (interrupted_) break;
      if (!affords(2 * piece_cost(d))) {
        converged_ = false;
        budget_spent_ = true;
        break;
      }
      std::size_t worst = 0;
      for (std::size_t k = 1; k < pieces.size(); ++k)
        if (pieces[k].size > pieces[worst].size) worst = k;
      // an interval this short has only rounding left to resolve
      if (pieces[worst].b - pieces[worst].a < 1e-9 * half_width_) {
        converged_ = false;
        break;
      }
      const Piece old = std::move(pieces[worst]);
      const double middle = (old.a + old.b) / 2;
      pending_ += 2 * piece_cost(d);
      pieces[worst] = piece(d, outer, log_weight, old.a, middle);
      pieces.push_back(piece(d, outer, log_weight, middle, old.b));
      out.value.add(old.value, -1.0);
      out.error.add(old.error, -1.0);
      for (const Piece* p : {&pieces[worst], &pieces.back()}) {
        out.value.add(p->value);
        out.error.add(p->error);
      }
    }
    std::vector<const LatentGrid*> grids;
    for (const Piece& p : pieces) grids.push_back(&p.grid);
    out.grid = joined(grids, r_);
    // running sums lose what they subtract to rounding: the final sums are
    // taken afresh
    out.value = zero();
    out.error = out.value;
    for (const Piece& p : pieces) {
      out.value.add(p.value);
      out.error.add(p.error);
    }
    out.evaluations = evaluations_;
    out.converged = converged_;
    out.budget_spent = budget_spent_;
    out.interrupted = interrupted_;
    return out;
  }

 private:
  // The end points of the box in dimension d, the points every `width`
  // apart from the centre, and the crossings of the sharp bounds.
  std::vector<double> starting_cuts(arma::uword d, const arma::rowvec& outer) const {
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

  // Where, in dimension d, a sharp bound crosses its conditional mean: in
  // the last dimension the crossing of each bound, with points a few of its
  // widths to either side so that the rules start at the edge's own scale;
  // in the last but one the corners where two bounds' lines meet, and the
  // lines along the last axis. Crossings and corners where the integrand is
  // negligible start nothing.
  std::vector<double> crossings(arma::uword d, const arma::rowvec& outer) const {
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
    if (d > 0) at.head(d) = outer.t();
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

  Piece piece(arma::uword d, const arma::rowvec& outer, double log_weight, double a,
              double b) {
    pending_ -= piece_cost(d);
    Piece p;
    p.a = a;
    p.b = b;
    fill_piece(d, outer, log_weight, p);
    p.size = p.error.largest();
    return p;
  }

  void fill_piece(arma::uword d, const arma::rowvec& outer, double log_weight, Piece& p) {
    const double a = p.a, b = p.b;
    const double half = (b - a) / 2, middle = (a + b) / 2;
    double node_log_weight[15];
    for (int j = 0; j < 15; ++j) {
      const double x = middle + half * kronrod_node[j];
      node_log_weight[j] =
          log_weight + std::log(half * kronrod_weight[j]) + normal::log_density(x);
    }
    if (d + 1 == r_) {
      leaf(outer, middle, half, node_log_weight, p);
      return;
    }
    const arma::uword n = model_.coordinates();
    p.value = zero();
    p.error = p.value;
    Tracked gauss = p.value;
    pending_ += 15 * piece_cost(d + 1);
    std::vector<KronrodResult> inner(15);
    std::vector<const LatentGrid*> grids;
    for (int j = 0; j < 15; ++j) {
      arma::rowvec at(d + 1);
      if (d > 0) at.head(d) = outer;
      at[d] = middle + half * kronrod_node[j];
      inner[j] = integrate(d + 1, at, node_log_weight[j], inner_relative_, inner_floor_);
      p.value.add(inner[j].value);
      p.error.add(inner[j].error);
      if (gauss_weight[j] > 0) gauss.add(inner[j].value, gauss_weight[j] / kronrod_weight[j]);
      grids.push_back(&inner[j].grid);
    }
    p.error.add_difference(p.value, gauss);
    p.grid = joined(grids, r_);
  }

  // The last dimension: the Kronrod nodes are a grid, the Gauss nodes among
  // them another.
  void leaf(const arma::rowvec& outer, double middle, double half,
            const double* node_log_weight, Piece& p) {
    const arma::uword d = r_ - 1;
    p.grid.u.set_size(15, r_);
    p.grid.log_weight.set_size(15);
    LatentGrid gauss;
    gauss.u.set_size(7, r_);
    gauss.log_weight.set_size(7);
    for (arma::uword j = 0, g = 0; j < 15; ++j) {
      for (arma::uword k = 0; k < d; ++k) p.grid.u.at(j, k) = outer[k];
      p.grid.u.at(j, d) = middle + half * kronrod_node[j];
      p.grid.log_weight[j] = node_log_weight[j];
      if (gauss_weight[j] == 0) continue;
      gauss.u.row(g) = p.grid.u.row(j);
      gauss.log_weight[g++] =
          node_log_weight[j] + std::log(gauss_weight[j] / kronrod_weight[j]);
    }
    p.value = summarised(p.grid);
    p.error = zero();
    p.error.add_difference(p.value, summarised(gauss));
    evaluations_ += piece_cost(d);
    if (stop_.stopped()) {
      interrupted_ = true;
      converged_ = false;
    }
  }

  // The evaluations of one piece in dimension d when every integral inside
  // it takes one piece: 22 in the last dimension, 15 inner integrals in each
  // before.
  double piece_cost(arma::uword d) const { return kronrod_minimum(r_ - d); }

  bool affords(double evaluations) const {
    return evaluations_ + pending_ + evaluations <= budget_;
  }

  Tracked zero() const {
    Tracked t;
    const arma::uword m = reference_.centre.n_elem;
    if (m > 0) {
      t.a1.zeros(m);
      t.a2.zeros(m, m);
    }
    if (reference_.request.score) t.s.zeros(model_.coordinates() * (4 + r_));
    return t;
  }

  Tracked summarised(const LatentGrid& grid) const {
    Accumulator sums(model_, reference_.request);
    sums.add(grid, 0, grid.u.n_rows);
    const Summary summary = sums.take();
    Tracked t = zero();
    if (summary.log_prob == minus_infinity) return t;
    t.a0 = std::exp(summary.log_prob - reference_.log_prob);
    if (t.s.n_elem > 0) t.s = t.a0 * summary.score;
    if (t.a1.n_elem == 0) return t;
    const arma::vec d = (summary.mean - reference_.centre) / reference_.scale;
    t.a1 = t.a0 * d;
    t.a2 = t.a0 * (d * d.t() + covariance(summary) / (reference_.scale * reference_.scale.t()));
    return t;
  }

  const Problem& model_;
  const std::vector<bool>& sharp_;
  const Reference& reference_;
  arma::vec centre_;
  double half_width_;
  arma::vec width_;
  double budget_;
  arma::uword r_;
  double evaluations_ = 0.0;
  // the evaluations set aside for the pieces started and not yet summed
  double pending_ = 0.0;
  double inner_relative_, inner_floor_;
  Interrupter& stop_;
  double log_peak_;  // the log-integrand at the centre, the mode
  bool converged_ = true, budget_spent_ = false, interrupted_ = false;
};

}  // namespace detail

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
  // the whole is about 1 in the reference's units; an inner integral that is
  // a thousandth of it need not be known better than to a small part of the
  // target
  detail::Nested nested(model, sharp, reference, centre, half_width, width, budget,
                        0.05 * std::max(relative, target), 5e-5 * target, stop);
  return nested.integrate(0, arma::rowvec(), 0.0, relative, target);
}

}  // namespace quadmom

#endif
