// The latent factors: covariance root, mode of the integrand, plain and
// adaptive grids over the whitened coordinates.
#include "latent.h"

#include <cmath>
#include <limits>

#include "grid.h"
#include "normal.h"

namespace quadmom {

namespace {

const double eps = std::numeric_limits<double>::epsilon();

// g(u), with the standardised interval of every coordinate at u.
struct Point {
  arma::vec u, lo, hi, log_p;
  double value = 0.0;
};

Point log_integrand(const StandardisedBounds& model, const arma::vec& u) {
  Point at;
  at.u = u;
  const arma::vec shift = model.slopes * u;
  at.lo = model.a - shift;
  at.hi = model.b - shift;
  at.log_p.set_size(at.lo.n_elem);
  double sum = 0.0;
  for (arma::uword i = 0; i < at.lo.n_elem; ++i) {
    at.log_p[i] = model.is_exact(i) ? normal::log_density(at.lo[i])
                                    : normal::log_interval_probability(at.lo[i], at.hi[i]);
    sum += at.log_p[i];
  }
  at.value = sum - arma::dot(u, u) / 2.0;
  return at;
}

// phi(x) / P as exp(log phi(x) - log P); 0 at an infinite bound.
double density_ratio(double x, double log_p) {
  return normal::is_infinite(x) ? 0.0 : std::exp(normal::log_density(x) - log_p);
}

// The gradient of g at a point and its curvature -g''.
void derivatives(const StandardisedBounds& model, const Point& at, arma::vec& gradient,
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
    const double ratio_lo = density_ratio(at.lo[i], at.log_p[i]);
    const double ratio_hi = density_ratio(at.hi[i], at.log_p[i]);
    const double lo_term = ratio_lo == 0.0 ? 0.0 : at.lo[i] * ratio_lo;
    const double hi_term = ratio_hi == 0.0 ? 0.0 : at.hi[i] * ratio_hi;
    d1[i] = ratio_lo - ratio_hi;
    // The second derivative of a log interval probability in its shift lies
    // in [-1, 0]; rounding in far tails may leave it.
    d2[i] = std::min(0.0, std::max(-1.0, lo_term - hi_term - d1[i] * d1[i]));
  }
  gradient = model.slopes.t() * d1 - at.u;
  curvature = arma::eye(at.u.n_elem, at.u.n_elem) -
              model.slopes.t() * (model.slopes.each_col() % d2);
}

// The first of the steps `step`, `step / 2`, `step / 4`, ... from `at` that
// increases g; false when none of the first 41 does.
bool increase_along(const StandardisedBounds& model, const Point& at,
                    const arma::vec& step, Point& next) {
  for (int halving = 0; halving <= 40; ++halving) {
    Point tried = log_integrand(model, at.u + step / std::ldexp(1.0, halving));
    if (std::isfinite(tried.value) && tried.value > at.value) {
      next = std::move(tried);
      return true;
    }
  }
  return false;
}

// The tensor grid of the rule in r dimensions, pruned, as points z (one per
// row) and their weights.
void pruned_standard_grid(const Rule& rule, arma::uword r, double prune, arma::mat& z,
                          arma::vec& weights) {
  standard_grid(rule.order(), static_cast<int>(r), rule.nodes, rule.weights, z, weights);
  if (prune > 0) {
    const arma::uvec keep = kept_points(weights, prune);
    z = z.rows(keep);
    weights = weights.elem(keep);
  }
}

}  // namespace

LatentRoot latent_root(const arma::mat& latent_cov) {
  LatentRoot out;
  const arma::uword q = latent_cov.n_rows;
  arma::vec values;
  arma::mat vectors;
  if (q == 0 || !arma::eig_sym(values, vectors, latent_cov)) {
    out.psd = q == 0;
    out.root.set_size(q, 0);
    return out;
  }
  // eig_sym gives increasing eigenvalues
  const double largest = values[q - 1];
  out.psd = values[0] >= -std::sqrt(eps) * std::fabs(largest);
  const double threshold = 1000.0 * eps * std::max(largest, 0.0);
  const arma::uvec keep = arma::reverse(arma::find(values > threshold));
  out.root = vectors.cols(keep) * arma::diagmat(arma::sqrt(values.elem(keep)));
  return out;
}

// g is strictly concave (each log interval probability is concave in its
// shift, and -u'u/2 has curvature I), so Newton's method with step halving
// from u = 0 finds the mode.
Mode latent_mode(const StandardisedBounds& model, int max_steps) {
  Mode mode;
  const arma::uword r = model.slopes.n_cols;
  Point at = log_integrand(model, arma::zeros(r));
  if (!std::isfinite(at.value)) {
    mode.status = ModeStatus::not_finite_at_mean;
    return mode;
  }
  for (int step = 0; step < max_steps; ++step) {
    arma::vec gradient;
    derivatives(model, at, gradient, mode.curvature);
    arma::vec newton;
    if (!gradient.is_finite() || !mode.curvature.is_finite() ||
        !arma::solve(newton, arma::symmatu(mode.curvature), gradient,
                     arma::solve_opts::likely_sympd)) {
      mode.status = ModeStatus::curvature_not_finite;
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
    Point next;
    // No step increases g: its gradient is lost in the rounding of the
    // interval probabilities (very narrow intervals far out), so u is as good
    // a mode as can be told.
    if (!increase_along(model, at, newton, next)) {
      mode.u = at.u;
      return mode;
    }
    at = std::move(next);
  }
  mode.status = ModeStatus::no_convergence;
  return mode;
}

double log_integrand_at(const StandardisedBounds& model, const arma::vec& u) {
  return log_integrand(model, u).value;
}

arma::mat integrand_curvature(const StandardisedBounds& model, const arma::vec& u) {
  arma::vec gradient;
  arma::mat curvature;
  derivatives(model, log_integrand(model, u), gradient, curvature);
  return curvature;
}

LatentGrid plain_grid(const Rule& rule, arma::uword r, double prune) {
  LatentGrid grid;
  arma::vec weights;
  pruned_standard_grid(rule, r, prune, grid.u, weights);
  grid.log_weight = arma::log(weights);
  return grid;
}

LatentGrid adaptive_grid(const Rule& rule, const Mode& mode, double prune) {
  LatentGrid grid;
  const arma::uword r = mode.u.n_elem;
  arma::mat z;
  arma::vec weights;
  pruned_standard_grid(rule, r, prune, z, weights);
  // curvature = E diag(lambda) E', so N(mode, curvature^-1) is
  // mode + E diag(lambda^-1/2) z for z ~ N(0, I)
  arma::vec lambda;
  arma::mat vectors;
  arma::eig_sym(lambda, vectors, arma::symmatu(mode.curvature));
  const arma::mat scale = vectors * arma::diagmat(1.0 / arma::sqrt(lambda));
  grid.u = z * scale.t();
  // each_row() dereferences the null memory of a matrix without rows
  if (grid.u.n_rows > 0) grid.u.each_row() += mode.u.t();
  // log of phi(u; 0, I) / phi(u; mode, curvature^-1)
  const double half_log_det = 0.5 * arma::accu(arma::log(lambda));
  grid.log_weight = arma::log(weights) - half_log_det -
                    arma::sum(arma::square(grid.u), 1) / 2.0 +
                    arma::sum(arma::square(z), 1) / 2.0;
  return grid;
}

}  // namespace quadmom
