// Nested adaptive Gauss-Kronrod quadrature of a vector-valued integrand over
// a box: in each dimension the 15-point Kronrod rule with its embedded
// 7-point Gauss rule (QUADPACK's pair, Piessens et al. 1983), bisecting the
// piece with the largest error; each node of a piece of dimension d < r - 1
// is itself an adaptive integral over dimension d + 1. The integrand is any
// callable that takes a batch of points, as cubature's `integrand_v` does:
//
//   integrand(x, values)   x: r x k, one point per column;
//                          values: fdim x k, to be filled
//
// and the caller gives the starting cuts of each dimension, which also set
// its range:
//
//   cuts(d, outer)         the increasing cuts of dimension d, first and last
//                          its ends, given the first d coordinates `outer`
//
// A piece costs 15 evaluations in the last dimension and 15 inner integrals
// in each before: kronrod_minimum(r) = 15^r evaluations at the least.
#ifndef QUADMOM_GAUSS_KRONROD_H
#define QUADMOM_GAUSS_KRONROD_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <limits>
#include <vector>

#include "interrupt.h"
#include "status.h"

namespace quadmom {

// When to stop, and what to return. The whole stops where its error is at
// most `relative` times its size or `absolute`; each inner integral at
// `inner_relative` times its own size or `inner_absolute`. Size and error
// are the largest absolute values of the first `refined` elements (all of
// them with 0): the rest are integrated on the same pieces, their errors
// reported, not refined. `budget` caps the evaluations. With `keep_nodes`
// the result carries the final Kronrod nodes and their weights, a rule for
// the integrand's shape that the caller can sum other functions on.
struct KronrodSettings {
  double relative = 0.0, absolute = 0.0;
  double inner_relative = 0.0, inner_absolute = 0.0;
  arma::uword refined = 0;
  double budget = std::numeric_limits<double>::infinity();
  bool keep_nodes = false;
};

// The integral of each element, its estimated error (the sums of
// |Kronrod - Gauss| over the final pieces, nested errors added), the
// evaluations it took and why it stopped: `converged`, `budget` when the
// evaluations ran out first, `rounding_floor` when the largest error sat on
// a piece too short to bisect, `interrupted` when the Interrupter said stop.
struct KronrodIntegral {
  arma::vec value, error;
  arma::mat nodes;  // r x k, with keep_nodes
  arma::vec weights;
  double evaluations = 0.0;
  Termination termination = Termination::converged;
};

// The fewest evaluations nested_kronrod() needs over r dimensions: one piece
// in each.
inline double kronrod_minimum(arma::uword r) {
  return std::pow(15.0, static_cast<double>(r));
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

// One piece of the subdivision of a dimension, with its integrals and, with
// keep_nodes, its final nodes.
struct KronrodPiece {
  double a = 0.0, b = 0.0;
  arma::vec value, error;
  arma::mat nodes;
  arma::vec weights;
  double size = 0.0;  // the largest refined error
};

template <typename Integrand, typename Cuts>
class NestedKronrod {
 public:
  NestedKronrod(Integrand& integrand, arma::uword fdim, arma::uword r, Cuts& cuts,
                const KronrodSettings& settings, Interrupter& stop)
      : integrand_(integrand), fdim_(fdim), r_(r), cuts_(cuts), s_(settings), stop_(stop),
        refined_(settings.refined == 0 ? fdim : std::min(settings.refined, fdim)) {
    pending_ = piece_cost(0);
  }

  KronrodIntegral run() {
    KronrodIntegral out = integrate(0, arma::vec(), 1.0, s_.relative, s_.absolute);
    out.evaluations = evaluations_;
    out.termination = interrupted_    ? Termination::interrupted
                      : budget_spent_ ? Termination::budget
                      : floor_met_    ? Termination::rounding_floor
                                      : Termination::converged;
    return out;
  }

 private:
  double largest(const arma::vec& x) const {
    return refined_ == 0 ? 0.0 : arma::abs(x.head(refined_)).max();
  }

  // The integral over dimensions d, d + 1, ... with the first d fixed at
  // `outer` and the product of their rule weights `weight`, until its error
  // is below `relative` times its size or `floor`.
  KronrodIntegral integrate(arma::uword d, const arma::vec& outer, double weight,
                            double relative, double floor) {
    // The caller has set aside the evaluations of one piece over the whole
    // range; the starting cuts take more pieces only where the budget has
    // room for them, so that the budget bounds the work whatever the shape
    // of the integrand.
    pending_ -= piece_cost(d);
    std::vector<double> cuts = cuts_(d, outer);
    if (!affords((cuts.size() - 1) * piece_cost(d))) {
      cuts = {cuts.front(), cuts.back()};
      budget_spent_ = true;
    }
    pending_ += (cuts.size() - 1) * piece_cost(d);
    std::vector<KronrodPiece> pieces;
    arma::vec value(fdim_, arma::fill::zeros), error(fdim_, arma::fill::zeros);
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      pieces.push_back(piece(d, outer, weight, cuts[k], cuts[k + 1]));
      value += pieces.back().value;
      error += pieces.back().error;
    }
    while (largest(error) > std::max(relative * largest(value), floor)) {
      if (interrupted_) break;
      if (!affords(2 * piece_cost(d))) {
        budget_spent_ = true;
        break;
      }
      std::size_t worst = 0;
      for (std::size_t k = 1; k < pieces.size(); ++k)
        if (pieces[k].size > pieces[worst].size) worst = k;
      // a piece shorter than a billionth of half the range has only rounding
      // left to resolve
      const double half_range = (cuts.back() - cuts.front()) / 2;
      if (pieces[worst].b - pieces[worst].a < 1e-9 * half_range) {
        floor_met_ = true;
        break;
      }
      const KronrodPiece old = std::move(pieces[worst]);
      const double middle = (old.a + old.b) / 2;
      pending_ += 2 * piece_cost(d);
      pieces[worst] = piece(d, outer, weight, old.a, middle);
      pieces.push_back(piece(d, outer, weight, middle, old.b));
      value += pieces[worst].value + pieces.back().value - old.value;
      error += pieces[worst].error + pieces.back().error - old.error;
    }
    return gathered(pieces);
  }

  // The sums over the final pieces, taken afresh (running sums lose what
  // they subtract to rounding), and their nodes.
  KronrodIntegral gathered(const std::vector<KronrodPiece>& pieces) const {
    KronrodIntegral out;
    out.value.zeros(fdim_);
    out.error.zeros(fdim_);
    for (const KronrodPiece& p : pieces) {
      out.value += p.value;
      out.error += p.error;
    }
    if (s_.keep_nodes) join_nodes(pieces, out.nodes, out.weights);
    return out;
  }

  // The nodes of `pieces`, one after the other, and their weights.
  static void join_nodes(const std::vector<KronrodPiece>& pieces, arma::mat& nodes,
                         arma::vec& weights) {
    arma::uword points = 0, rows = 0;
    for (const KronrodPiece& p : pieces) {
      points += p.weights.n_elem;
      rows = std::max(rows, p.nodes.n_rows);
    }
    nodes.set_size(rows, points);
    weights.set_size(points);
    arma::uword at = 0;
    for (const KronrodPiece& p : pieces) {
      const arma::uword k = p.weights.n_elem;
      if (k == 0) continue;
      nodes.cols(at, at + k - 1) = p.nodes;
      weights.subvec(at, at + k - 1) = p.weights;
      at += k;
    }
  }

  KronrodPiece piece(arma::uword d, const arma::vec& outer, double weight, double a,
                     double b) {
    pending_ -= piece_cost(d);
    KronrodPiece p;
    p.a = a;
    p.b = b;
    if (d + 1 == r_)
      leaf(outer, weight, p);
    else
      branch(d, outer, weight, p);
    p.size = largest(p.error);
    return p;
  }

  // Dimension d < r - 1: an inner integral at each Kronrod node.
  void branch(arma::uword d, const arma::vec& outer, double weight, KronrodPiece& p) {
    const double half = (p.b - p.a) / 2, middle = (p.a + p.b) / 2;
    arma::vec gauss(fdim_, arma::fill::zeros);
    p.value.zeros(fdim_);
    p.error.zeros(fdim_);
    pending_ += 15 * piece_cost(d + 1);
    std::vector<KronrodIntegral> inner(15);
    arma::vec at(d + 1);
    if (d > 0) at.head(d) = outer;
    for (int j = 0; j < 15; ++j) {
      at[d] = middle + half * kronrod_node[j];
      inner[j] = integrate(d + 1, at, weight * half * kronrod_weight[j], s_.inner_relative,
                           s_.inner_absolute);
      p.value += inner[j].value;
      p.error += inner[j].error;
      if (gauss_weight[j] > 0) gauss += (gauss_weight[j] / kronrod_weight[j]) * inner[j].value;
    }
    p.error += arma::abs(p.value - gauss);
    if (!s_.keep_nodes) return;
    std::vector<KronrodPiece> parts(15);
    for (int j = 0; j < 15; ++j) {
      parts[j].nodes = std::move(inner[j].nodes);
      parts[j].weights = std::move(inner[j].weights);
    }
    join_nodes(parts, p.nodes, p.weights);
  }

  // The last dimension: one batch of the 15 Kronrod nodes, the Gauss nodes
  // among them.
  void leaf(const arma::vec& outer, double weight, KronrodPiece& p) {
    const arma::uword d = r_ - 1;
    const double half = (p.b - p.a) / 2, middle = (p.a + p.b) / 2;
    arma::mat x(r_, 15);
    arma::vec kronrod(15), gauss(15);
    for (arma::uword j = 0; j < 15; ++j) {
      for (arma::uword k = 0; k < d; ++k) x.at(k, j) = outer[k];
      x.at(d, j) = middle + half * kronrod_node[j];
      kronrod[j] = weight * half * kronrod_weight[j];
      gauss[j] = weight * half * gauss_weight[j];
    }
    arma::mat values(fdim_, 15);
    integrand_(x, values);
    p.value = values * kronrod;
    p.error = arma::abs(p.value - values * gauss);
    if (s_.keep_nodes) {
      p.nodes = std::move(x);
      p.weights = std::move(kronrod);
    }
    evaluations_ += 15;
    if (stop_.stopped()) interrupted_ = true;
  }

  double piece_cost(arma::uword d) const { return kronrod_minimum(r_ - d); }

  bool affords(double evaluations) const {
    return evaluations_ + pending_ + evaluations <= s_.budget;
  }

  Integrand& integrand_;
  arma::uword fdim_, r_;
  Cuts& cuts_;
  const KronrodSettings& s_;
  Interrupter& stop_;
  arma::uword refined_;
  double evaluations_ = 0.0;
  // the evaluations set aside for the pieces started and not yet summed
  double pending_ = 0.0;
  bool budget_spent_ = false, floor_met_ = false, interrupted_ = false;
};

}  // namespace detail

// The integral of `integrand` (fdim elements) over the r dimensions whose
// ranges and starting cuts `cuts` gives, to the settings' tolerances.
template <typename Integrand, typename Cuts>
KronrodIntegral nested_kronrod(Integrand& integrand, arma::uword fdim, arma::uword r,
                               Cuts& cuts, const KronrodSettings& settings,
                               Interrupter& stop) {
  detail::NestedKronrod<Integrand, Cuts> nested(integrand, fdim, r, cuts, settings, stop);
  return nested.run();
}

}  // namespace quadmom

#endif
