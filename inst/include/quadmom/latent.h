// The integrand over the whitened factors u: its log, its mode and curvature
// there, and the grids (plain or adaptive) that integrate over u.
#ifndef QUADMOM_LATENT_H
#define QUADMOM_LATENT_H

#include <armadillo>
#include <cmath>
#include <limits>

#include "coordinate_terms.h"
#include "grid.h"
#include "normal.h"
#include "problem.h"

namespace quadmom {

// The mode of g(u) = -u'u/2 + sum_i log P(a_i - s_i'u < Z < b_i - s_i'u)
// (the log density of an exact coordinate in its place) and the curvature
// -g'' there.
struct Mode {
  Status status = Status::done;
  arma::vec u;
  arma::mat curvature;
};

// Points u (one per row) and the logs of their weights' absolute values;
// `sign` holds each weight's sign (+1 or -1) where some are negative, and is
// empty where none is.
struct LatentGrid {
  arma::mat u;
  arma::vec log_weight, sign;
};

namespace detail {

// g(u), with the standardised interval of every coordinate at u and its
// closed-form probability (unused for exact coordinates).
struct Point {
  arma::vec u, lo, hi, p;
  double value = 0.0;
};

inline Point log_integrand(const Problem& model, const arma::vec& u) {
  Point at;
  at.u = u;
  const arma::vec shift = model.slopes * u;
  at.lo = model.a - shift;
  at.hi = model.b - shift;
  at.p.zeros(at.lo.n_elem);
  double sum = 0.0;
  for (arma::uword i = 0; i < at.lo.n_elem; ++i) {
    if (model.is_exact(i)) {
      sum += normal::log_density(at.lo[i]);
      continue;
    }
    at.p[i] = normal::interval_probability(at.lo[i], at.hi[i]);
    sum += log_probability(interval_term(at.lo[i], at.hi[i], at.p[i], false));
  }
  at.value = sum - arma::dot(u, u) / 2.0;
  return at;
}

// The gradient of g at a point and its curvature -g''.
inline void derivatives(const Problem& model, const Point& at, arma::vec& gradient,
                        arma::mat& curvature) {
  const arma::uword n = at.lo.n_elem;
  arma::vec d1(n), d2(n);
  for (arma::uword i = 0; i < n; ++i) {
    // log phi(lo - t) has derivatives lo - t and -1 in t
    if (model.is_exact(i)) {
      d1[i] = at.lo[i];
      d2[i] = -1.0;
      continue;
    }
    // log P(lo - t < Z < hi - t) has derivatives E[Z] and Var[Z] - 1 in t
    // (Z truncated to the interval), the latter in [-1, 0]
    const IntervalTerm t = interval_term(at.lo[i], at.hi[i], at.p[i], true);
    d1[i] = t.mean;
    d2[i] = std::min(0.0, t.variance - 1.0);
  }
  gradient = model.slopes.t() * d1 - at.u;
  curvature = arma::eye(at.u.n_elem, at.u.n_elem) -
              model.slopes.t() * (model.slopes.each_col() % d2);
}

// The first of the steps `step`, `step / 2`, `step / 4`, ... from `at` that
// increases g; false when none of the first 41 does.
inline bool increase_along(const Problem& model, const Point& at, const arma::vec& step,
                           Point& next) {
  for (int halving = 0; halving <= 40; ++halving) {
    Point tried = log_integrand(model, at.u + step / std::ldexp(1.0, halving));
    if (std::isfinite(tried.value) && tried.value > at.value) {
      next = std::move(tried);
      return true;
    }
  }
  return false;
}

// The solution of curvature x = gradient, false where the curvature is not
// positive definite; one and two factors, the common cases, in closed form,
// without the linear algebra's overhead, which is most of a row's mode search.
inline bool newton_step(const arma::mat& curvature, const arma::vec& gradient,
                        arma::vec& step) {
  if (curvature.n_rows == 1) {
    step = gradient / curvature(0, 0);
    return curvature(0, 0) > 0;
  }
  if (curvature.n_rows == 2) {
    const double a = curvature(0, 0), b = curvature(0, 1), c = curvature(1, 1);
    const double det = a * c - b * b;
    step = {(c * gradient[0] - b * gradient[1]) / det, (a * gradient[1] - b * gradient[0]) / det};
    return a > 0 && det > 0;
  }
  return arma::solve(step, arma::symmatu(curvature), gradient,
                     arma::solve_opts::likely_sympd + arma::solve_opts::no_approx);
}

// curvature = vectors diag(lambda) vectors', lambda increasing; over two
// factors by the rotation that diagonalises the matrix.
inline void curvature_eigen(const arma::mat& curvature, arma::vec& lambda, arma::mat& vectors) {
  if (curvature.n_rows == 1) {
    lambda = curvature.col(0);
    vectors.ones(1, 1);
    return;
  }
  if (curvature.n_rows == 2) {
    const double a = curvature(0, 0), b = curvature(0, 1), c = curvature(1, 1);
    const double centre = 0.5 * (a + c), radius = std::hypot(0.5 * (a - c), b);
    // the larger eigenvalue's vector is (cos t, sin t), t = atan2(2b, a - c) / 2
    const double t = 0.5 * std::atan2(2.0 * b, a - c), cos_t = std::cos(t), sin_t = std::sin(t);
    lambda = {centre - radius, centre + radius};
    vectors = {{-sin_t, cos_t}, {cos_t, sin_t}};
    return;
  }
  arma::eig_sym(lambda, vectors, arma::symmatu(curvature));
}

// The inverse of a positive definite curvature; over two factors in closed
// form.
inline arma::mat curvature_inverse(const arma::mat& curvature) {
  if (curvature.n_rows == 2) {
    const double a = curvature(0, 0), b = curvature(0, 1), c = curvature(1, 1);
    const double det = a * c - b * b;
    return {{c / det, -b / det}, {-b / det, a / det}};
  }
  return arma::inv_sympd(arma::symmatu(curvature));
}

}  // namespace detail

inline double log_integrand_at(const Problem& model, const arma::vec& u) {
  return detail::log_integrand(model, u).value;
}

inline arma::mat integrand_curvature(const Problem& model, const arma::vec& u) {
  arma::vec gradient;
  arma::mat curvature;
  detail::derivatives(model, detail::log_integrand(model, u), gradient, curvature);
  return curvature;
}

// g is strictly concave (each log interval probability is concave in its
// shift, and -u'u/2 has curvature I), so Newton's method with step halving
// from u = 0 finds the mode.
inline Mode latent_mode(const Problem& model, int max_steps = max_mode_steps) {
  const double eps = std::numeric_limits<double>::epsilon();
  Mode mode;
  const arma::uword r = model.dimensions();
  detail::Point at = detail::log_integrand(model, arma::zeros(r));
  if (!std::isfinite(at.value)) {
    mode.status = Status::mode_not_finite_at_mean;
    return mode;
  }
  for (int step = 0; step < max_steps; ++step) {
    arma::vec gradient;
    detail::derivatives(model, at, gradient, mode.curvature);
    arma::vec newton;
    if (!gradient.is_finite() || !mode.curvature.is_finite() ||
        !detail::newton_step(mode.curvature, gradient, newton)) {
      mode.status = Status::mode_curvature_not_finite;
      return mode;
    }
    // The Newton decrement is the squared length of the step in units of the
    // curvature, and twice the gain it promises. Once that gain is below the
    // rounding of g the last, full step is taken without a line search (which
    // could not tell it from noise); near the mode it is accurate to second
    // order.
    const double decrement = arma::dot(gradient, newton);
    if (decrement <= 64 * eps * (1 + std::fabs(at.value))) {
      mode.u = at.u + newton;
      return mode;
    }
    detail::Point next;
    // No step increases g: its gradient is lost in the rounding of the
    // interval probabilities (very narrow intervals far out), so u is as good
    // a mode as can be told.
    if (!detail::increase_along(model, at, newton, next)) {
      mode.u = at.u;
      return mode;
    }
    at = std::move(next);
  }
  mode.status = Status::mode_no_convergence;
  return mode;
}

// The grid of a model without latent variance: u has no coordinates.
inline LatentGrid single_point_grid() {
  LatentGrid grid;
  grid.u.set_size(1, 0);
  grid.log_weight.zeros(1);
  return grid;
}

// The tensor rule for N(0, I_r), pruned; false when `stop` said stop.
inline bool plain_grid(const Rule& rule, arma::uword r, double prune, LatentGrid& grid,
                       Interrupter& stop) {
  arma::vec weights;
  if (!pruned_grid(rule, r, prune, grid.u, weights, stop)) return false;
  grid.log_weight = arma::log(weights);
  return true;
}

// The map of N(0, I) onto N(mode, curvature^-1): with curvature =
// E diag(lambda) E', a point z goes to mode + E diag(lambda^-1/2) z.
struct ModeScale {
  arma::mat scale;            // E diag(lambda^-1/2)
  double half_log_det = 0.0;  // the log of det(curvature), halved
};

inline ModeScale mode_scale(const Mode& mode) {
  arma::vec lambda;
  arma::mat vectors;
  detail::curvature_eigen(mode.curvature, lambda, vectors);
  ModeScale out;
  out.scale = vectors * arma::diagmat(1.0 / arma::sqrt(lambda));
  out.half_log_det = 0.5 * arma::accu(arma::log(lambda));
  return out;
}

// The scale of the rule's normal at the mode (see mode_scale()), its axes
// turned by `rotation` where one is given: the same normal.
inline ModeScale turned_scale(const Mode& mode, const arma::mat* rotation) {
  ModeScale out = mode_scale(mode);
  if (rotation) out.scale = out.scale * *rotation;
  return out;
}

// Points z of a rule for N(0, I) with the logs of their weights, moved to
// N(mode, curvature^-1) by `scale`, their weights multiplied by the ratio of
// the N(0, I) density to that normal's density at each point (on the log
// scale, so that far points of high orders keep finite weights).
inline void centre_at_mode(const Mode& mode, const ModeScale& scale, const arma::mat& z,
                           const arma::vec& log_weight, LatentGrid& grid) {
  grid.u = z * scale.scale.t();
  // each_row() dereferences the null memory of a matrix without rows
  if (grid.u.n_rows > 0) grid.u.each_row() += mode.u.t();
  // log of phi(u; 0, I) / phi(u; mode, curvature^-1)
  grid.log_weight = log_weight - scale.half_log_det - arma::sum(arma::square(grid.u), 1) / 2.0 +
                    arma::sum(arma::square(z), 1) / 2.0;
}

inline void centre_at_mode(const Mode& mode, const arma::mat& z, const arma::vec& log_weight,
                           LatentGrid& grid) {
  centre_at_mode(mode, mode_scale(mode), z, log_weight, grid);
}

// The tensor rule for N(mode, curvature^-1), pruned likewise, its axes
// turned by `rotation` where one is given.
inline bool adaptive_grid(const Rule& rule, const Mode& mode, double prune, LatentGrid& grid,
                          Interrupter& stop, const arma::mat* rotation = nullptr) {
  arma::mat z;
  arma::vec weights;
  if (!pruned_grid(rule, mode.u.n_elem, prune, z, weights, stop)) return false;
  centre_at_mode(mode, turned_scale(mode, rotation), z, arma::log(weights), grid);
  return true;
}

}  // namespace quadmom

#endif
