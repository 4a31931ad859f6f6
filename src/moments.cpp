// Truncated normal moments: the closed-form univariate moments, and the region
// probability, product moments, mean and covariance of the conditionally
// independent model summed over a quadrature grid.
#include <algorithm>
#include <cmath>
#include <limits>

#include <quadmom/truncated_normal.h>
#include "quadmom_types.h"

namespace {

using quadmom::normal::density;
using quadmom::normal::is_infinite;
using quadmom::normal::tail_ratios;

// The standardised bounds of an interval, their densities and its probability.
// An infinite bound is replaced by -10 or 10, which only ever multiplies a
// density of 0.
struct Interval {
  double alpha = -10.0, beta = 10.0;
  double density_alpha = 0.0, density_beta = 0.0;
  double probability = 1.0;
  bool lower_infinite = true, upper_infinite = true;
};

// False when the interval has probability zero.
bool standardise(double mu, double lower, double upper, double sd, Interval& out) {
  const bool lower_infinite = is_infinite(lower);
  const bool upper_infinite = is_infinite(upper);
  out.lower_infinite = lower_infinite;
  out.upper_infinite = upper_infinite;
  if (!lower_infinite) {
    out.alpha = (lower - mu) / sd;
    out.density_alpha = density(out.alpha);
  }
  if (!upper_infinite) {
    out.beta = (upper - mu) / sd;
    out.density_beta = density(out.beta);
  }
  out.probability = quadmom::normal::standardised_interval_probability(
      out.alpha, out.beta, lower_infinite, upper_infinite);
  return out.probability != 0.0;
}

// E[X^k] from the standardised interval: the recursion
// M_i = (i - 1) M_{i-2} + (alpha^{i-1} phi(alpha) - beta^{i-1} phi(beta)) / Z
// summed as the binomial expansion in Horner form in mu. Once the sum is NaN
// it stays NaN, so the loop ends there.
double raw_moment(int k, double mu, double sd, const Interval& s) {
  if (k == 0) return 1.0;
  const double Z = s.probability;
  const double m1 = (s.density_alpha - s.density_beta) / Z;
  double u = (sd * k) * m1 + mu;
  if (k <= 1) return u;
  double p_alpha = s.density_alpha, p_beta = s.density_beta, v = sd;
  double m_before = 1.0, m_last = m1;
  for (int i = 2; i <= k && !std::isnan(u); ++i) {
    p_alpha = p_alpha * s.alpha;
    p_beta = p_beta * s.beta;
    v = v * sd;
    u = u * mu;
    const double m = (i - 1) * m_before + (p_alpha - p_beta) / Z;
    u = u + (Rf_choose(k, i) * v) * m;
    m_before = m_last;
    m_last = m;
  }
  return u;
}

// Whether raw_moment() loses digits on the interval (see closed_form_loss()).
bool is_narrow(const Interval& s) {
  if (s.lower_infinite || s.upper_infinite || !(s.beta > s.alpha)) return false;
  return quadmom::normal::closed_form_loss(s.alpha, s.beta) > quadmom::normal::narrow_loss;
}

// E[X^k], k >= 1, on a narrow interval [lower, upper], expanded about its
// midpoint x_c: X = x_c + h u with h the half-width and u in [-1, 1], so that
// E[u^j] = A_j / A_0 (see NarrowSeries) and
// E[X^k] = sum_j C(k, j) x_c^{k-j} h^j E[u^j], summed in Horner form in x_c.
// Nothing cancels unless the moment itself is small against the bounds (an
// interval about the origin). On a narrow interval
// eta max(1, |c|) < 0.75 (|c| < 38.6: further out every interval has
// probability zero), where the series is accurate.
double narrow_moment(int k, double mu, double lower, double upper, double sd) {
  const double h = 0.5 * (upper - lower);
  const double centre = lower + h;
  const quadmom::normal::NarrowSeries series((centre - mu) / sd, h / sd);
  const double a0 = series.sum(0);
  double u = 1.0, power = 1.0;
  for (int j = 1; j <= k; ++j) {
    power = power * h;
    u = u * centre + (Rf_choose(k, j) * power) * (series.sum(j) / a0);
  }
  return u;
}

// The interval with its densities replaced by their ratios to Z, and Z by 1,
// when it lies in a tail (beyond the mean on one side), as raw_moment() takes
// it; false otherwise.
bool tail_form(const Interval& s, Interval& out) {
  out = s;
  out.probability = 1.0;
  if (!s.lower_infinite && s.alpha > 0.0 && (s.upper_infinite || s.beta > s.alpha)) {
    tail_ratios(s.alpha, s.beta, s.upper_infinite, out.density_alpha, out.density_beta);
    return true;
  }
  if (!s.upper_infinite && s.beta < 0.0 && (s.lower_infinite || s.alpha < s.beta)) {
    // mirrored to the upper tail: -beta < -alpha
    tail_ratios(-s.beta, -s.alpha, s.lower_infinite, out.density_beta, out.density_alpha);
    return true;
  }
  return false;
}

// A mean computed in another form than raw_moment() is kept inside its
// interval, against rounding at the ends (with sd > 0; the bounds are taken as
// given otherwise).
double within(double m, double lower, double upper, double sd, const Interval& s) {
  if (!(sd > 0.0)) return m;
  const double infinity = std::numeric_limits<double>::infinity();
  const double from = s.lower_infinite ? -infinity : lower;
  const double to = s.upper_infinite ? infinity : upper;
  return std::min(std::max(m, from), to);
}

// E[X^k] for an interval of non-zero probability `s` (from standardise()):
// raw_moment(), except on a narrow interval, where the series of
// narrow_moment() takes over, and where Z is below the smallest normal double
// (subnormal, with few digits left), where the recursion runs on the ratios
// of tail_form().
double truncated_raw_moment(int k, double mu, double lower, double upper, double sd,
                            const Interval& s) {
  if (k < 1) return raw_moment(k, mu, sd, s);
  if (is_narrow(s)) {
    const double m = narrow_moment(k, mu, lower, upper, sd);
    return k == 1 ? within(m, lower, upper, sd, s) : m;
  }
  Interval ratios;
  if (std::fabs(s.probability) < std::numeric_limits<double>::min() &&
      tail_form(s, ratios)) {
    const double m = raw_moment(k, mu, sd, ratios);
    return k == 1 ? within(m, lower, upper, sd, s) : m;
  }
  return raw_moment(k, mu, sd, s);
}

// One coordinate of the model at one grid point: its bounds, sd, node mean and
// interval probability.
struct Coordinate {
  double lower, upper, sd, mean, probability;
};

// Where the loop over grid points (outer) and coordinates (inner) first meets
// an argument too short for it, and the message it fails with there.
struct SizeFault {
  bool found = false;
  arma::uword point = 0, coordinate = 0;
  std::string message;

  // True when the fault comes after (point j, coordinate i) in loop order, or
  // there is none.
  bool comes_after(arma::uword j, arma::uword i) const {
    return !found || j < point || (j == point && i < coordinate);
  }
};

// The model of the grid routines. Its sizes are checked once, before any
// loop, by size_fault(); the loops then read without checks.
class Model {
 public:
  Model(const arma::vec& lower, const arma::vec& upper, const arma::vec& mu,
        const arma::vec& sd, const arma::mat& loadings, const arma::mat& nodes)
      : lower_(lower),
        upper_(upper),
        mu_(mu),
        sd_(sd),
        loadings_(loadings),
        nodes_(nodes) {}

  arma::uword coordinates() const { return mu_.n_elem; }

  // The first (point, coordinate) pair among `points` grid points that needs
  // a row or element the arguments do not have. At each pair the node row,
  // the loadings row, the inner dimension of their product, then sd, upper
  // and lower are needed, in that order.
  SizeFault size_fault(arma::uword points) const {
    SizeFault fault;
    const arma::uword n = coordinates();
    if (n == 0 || points == 0) return fault;
    fault.found = true;
    fault.message = quadmom::message::row_out_of_bounds;
    if (nodes_.n_rows == 0 || loadings_.n_rows == 0) return fault;
    if (loadings_.n_cols != nodes_.n_cols) {
      fault.message =
          quadmom::message::incompatible_product(loadings_.n_cols, nodes_.n_cols);
      return fault;
    }
    const arma::uword complete = std::min(
        std::min(loadings_.n_rows, sd_.n_elem), std::min(upper_.n_elem, lower_.n_elem));
    if (complete < n) {
      fault.coordinate = complete;
      if (complete < loadings_.n_rows)
        fault.message = quadmom::message::element_out_of_bounds;
      return fault;
    }
    if (nodes_.n_rows < points) {
      fault.point = nodes_.n_rows;
      return fault;
    }
    fault.found = false;
    return fault;
  }

  Coordinate at(arma::uword i, arma::uword j) const {
    Coordinate c;
    c.mean = mu_[i] + shift(i, j);
    c.sd = sd_[i];
    c.upper = upper_[i];
    c.lower = lower_[i];
    c.probability =
        quadmom::normal::grid_interval_probability(c.lower, c.upper, c.mean, c.sd);
    return c;
  }

 private:
  // Row i of the loadings times row j of the nodes.
  double shift(arma::uword i, arma::uword j) const {
    const arma::uword q = nodes_.n_cols;
    const double* l = loadings_.memptr() + i;
    const double* x = nodes_.memptr() + j;
    double sum = 0.0;
    for (arma::uword c = 0; c < q; ++c)
      sum += l[c * loadings_.n_rows] * x[c * nodes_.n_rows];
    return sum;
  }

  const arma::vec &lower_, &upper_, &mu_, &sd_;
  const arma::mat &loadings_, &nodes_;
};

}  // namespace

//' Raw moments of a univariate truncated normal distribution
//'
//' The moment \eqn{E[X^k]} of \eqn{X \sim N(\mu, sd^2)} conditioned on
//' `lower` <= X <= `upper`, in closed form: the standardised moments follow
//' the recursion \eqn{M_i = (i-1) M_{i-2} + (\alpha^{i-1}\phi(\alpha) -
//' \beta^{i-1}\phi(\beta)) / Z} and are combined by the binomial expansion.
//'
//' Nothing is validated beyond the probability of the interval: bounds in
//' the wrong order, a non-positive `sd` or a negative `k` are used as they
//' are. An infinite bound of either sign counts as the open end on its side.
//'
//' @section Accuracy: Where the closed form loses digits, other forms take
//'   over for orders `k` of 1 and more. On a narrow interval (narrow against
//'   the scale on which the density varies there: below about 0.23 `sd` wide
//'   at the mean, 0.0033 `sd` three `sd` away from it) the moment is a series
//'   in the width about the interval's midpoint, accurate however narrow the
//'   interval, as long as its probability is not zero. Where that probability
//'   is subnormal (an interval beyond about 37.5 `sd` from the mean) the
//'   recursion runs on the ratios of the densities at the bounds to the
//'   probability, taken from the Mills ratio. Elsewhere the closed form is
//'   used unchanged, to the last bit. A mean (`k = 1`) lies inside its
//'   interval.
//'
//'   These are raw moments, about the origin: a variance formed as
//'   `m2 - m1^2` loses the digits the two have in common, and a variance
//'   below the last place of `m2` (on an interval 1e-8 `sd` wide away from
//'   the origin, for instance) cannot be recovered from them at all.
//'   [truncated_moments()] gives the mean and covariance directly, with the
//'   model centred at its mean.
//'
//' @param k Order of the moment, a single whole number.
//' @param mu Mean before truncation.
//' @param lower,upper Truncation bounds; may be infinite.
//' @param sd Standard deviation before truncation.
//' @return A single number.
//' @section Errors: "The interval has zero probabiliaty" when the interval's
//'   probability is zero at working precision (for instance `lower == upper`).
//' @family moments
//' @export
//' @examples
//' univariatequadmom(1, 0, 0, Inf, 1) # sqrt(2 / pi)
//' univariatequadmom(2, 0.5, -1, 2, 1.5)
// [[Rcpp::export(rng = false)]]
double univariatequadmom(int k, double mu, double lower, double upper, double sd) {
  Interval s;
  if (!standardise(mu, lower, upper, sd, s)) Rcpp::stop(quadmom::message::zero_probability);
  return truncated_raw_moment(k, mu, lower, upper, sd, s);
}

namespace {

// Adds sum_j w_j prod_i p_ij over the points [from, to) to `total`, in point
// order.
double probability_sum(const Model& model, const arma::vec& weights, arma::uword from,
                       arma::uword to, double total) {
  for (arma::uword j = from; j < to; ++j) {
    double prod = 1.0;
    for (arma::uword i = 0; i < model.coordinates(); ++i)
      prod = prod * model.at(i, j).probability;
    total = total + prod * weights[j];
  }
  return total;
}

// The product moment of getExpect(): each coordinate contributes its interval
// probability, times its raw truncated moment where its power is not zero.
// The power of a coordinate is read only where its probability is not zero.
struct ProductMoment {
  const Model& model;
  const arma::Col<unsigned int>& powers;

  // The factor of coordinate i at point j; false when its truncated moment is
  // undefined (zero probability in the form of univariatequadmom()).
  bool factor(arma::uword i, arma::uword j, double& out) const {
    const Coordinate c = model.at(i, j);
    out = c.probability;
    if (c.probability == 0.0 || powers[i] == 0) return true;
    Interval s;
    if (!standardise(c.mean, c.lower, c.upper, c.sd, s)) return false;
    out = c.probability * truncated_raw_moment(static_cast<int>(powers[i]), c.mean, c.lower,
                                               c.upper, c.sd, s);
    return true;
  }

  // The first pair whose power is needed but missing, or whose arguments are
  // too short, in loop order.
  SizeFault first_fault(arma::uword points) const {
    SizeFault fault = model.size_fault(points);
    if (powers.n_elem >= model.coordinates()) return fault;
    for (arma::uword j = 0; j < points; ++j) {
      for (arma::uword i = powers.n_elem; i < model.coordinates(); ++i) {
        if (!fault.comes_after(j, i)) return fault;
        if (model.at(i, j).probability != 0.0) {
          fault.found = true;
          fault.point = j;
          fault.coordinate = i;
          fault.message = quadmom::message::element_out_of_bounds;
          return fault;
        }
      }
    }
    return fault;
  }

  // False when a truncated moment is undefined at a pair before `fault`.
  bool defined_before(const SizeFault& fault) const {
    double unused;
    for (arma::uword j = 0; j <= fault.point; ++j) {
      for (arma::uword i = 0; i < model.coordinates() && fault.comes_after(j, i); ++i)
        if (!factor(i, j, unused)) return false;
    }
    return true;
  }

  // Adds the terms of the points [from, to) to `total`; false when a truncated
  // moment is undefined.
  bool sum(const arma::vec& weights, arma::uword from, arma::uword to,
           double& total) const {
    for (arma::uword j = from; j < to; ++j) {
      double prod = 1.0;
      for (arma::uword i = 0; i < model.coordinates(); ++i) {
        double f;
        if (!factor(i, j, f)) return false;
        prod = prod * f;
      }
      total = prod * weights[j] + total;
    }
    return true;
  }
};

}  // namespace

//' Probability of a rectangle under a factor model, by quadrature
//'
//' Given the latent vector at grid point \eqn{j}, the coordinates are
//' independent, coordinate \eqn{i} normal with mean
//' \eqn{\mu_i + L_{i\cdot} x_j} and standard deviation \eqn{sd_i}. The value
//' is \eqn{\sum_j w_j \prod_i P(lower_i < X_i < upper_i \mid x_j)}. The
//' weights are used as given, not normalised.
//'
//' Nothing is checked beyond the sizes (see Errors): bounds in the wrong
//' order, a non-positive `sd` or missing values pass through to the result.
//' [truncated_moments()] checks its input and calls this routine.
//'
//' @param mu Location of each coordinate; its length `n` is the number of
//'   coordinates.
//' @param sd Standard deviation of each coordinate given the latent vector,
//'   a vector of length `n`.
//' @param lower,upper Bounds of the rectangle, vectors of length `n`; may be
//'   infinite.
//' @param loadings An `n` x `q` matrix mapping a latent point to the shift of
//'   each coordinate's mean.
//' @param grid A grid as returned by [mgauss_hermite()]: a list with
//'   `weights`, `K` numbers, and `nodes`, a `K` x `q` matrix, one point per
//'   row.
//' @return A single number, the probability of the rectangle (0 for an empty
//'   grid).
//' @section Errors: Sizes are checked lazily, at the first grid point and
//'   coordinate that need a missing row or element, with Armadillo's
//'   messages ("Mat::row(): index out of bounds", "Mat::operator(): index out
//'   of bounds", "matrix multiplication: incompatible matrix dimensions:
//'   ..."); a grid without `weights` or `nodes` fails with Rcpp's lookup
//'   error.
//' @family moments
//' @export
//' @examples
//' grid <- mgauss_hermite(20, 0, matrix(1), 0)
//' getprobab(c(0, 0), c(1, 1), c(-Inf, -Inf), c(0, 0), matrix(1, 2, 1), grid)
// [[Rcpp::export(rng = false)]]
double getprobab(arma::vec mu, arma::vec sd, arma::vec lower, arma::vec upper,
                 arma::mat loadings, Rcpp::List grid) {
  const arma::vec weights = Rcpp::as<arma::vec>(grid["weights"]);
  const arma::mat nodes = Rcpp::as<arma::mat>(grid["nodes"]);
  const Model model(lower, upper, mu, sd, loadings, nodes);
  const SizeFault fault = model.size_fault(weights.n_elem);
  if (fault.found) Rcpp::stop(fault.message);
  double total = 0.0;
  quadmom::for_point_chunks(weights.n_elem, model.coordinates(),
                            [&](arma::uword from, arma::uword to) {
                              total = probability_sum(model, weights, from, to, total);
                              return true;
                            });
  return total;
}

//' Product moments of a truncated factor model, by quadrature
//'
//' \eqn{\sum_j w_j \prod_i F_{ij} / prob}, where \eqn{F_{ij}} is the interval
//' probability of coordinate \eqn{i} at grid point \eqn{j} (as in
//' [getprobab()]) times, for a non-zero power, the raw truncated moment of
//' that order ([univariatequadmom()]). With `prob` the value of
//' [getprobab()] for the same model and grid, this is
//' \eqn{E[\prod_i X_i^{p_i} \mid lower < X < upper]}.
//'
//' @param powers Exponent of each coordinate, whole numbers from 0 to
//'   4294967295 (fractions are truncated). An element is read only for a
//'   coordinate whose interval probability is not zero at some grid point.
//' @inheritParams getprobab
//' @param prob Divisor of the sum, normally the value of [getprobab()]; not
//'   checked, so a `prob` of 0 gives infinite or `NaN` results.
//' @param spare A numeric matrix, accepted and never read.
//' @param weights Quadrature weights, `K` numbers, one per grid point (the
//'   `weights` of [mgauss_hermite()]).
//' @param nodes Quadrature points, a `K` x `q` matrix, one point per row (the
//'   `nodes` of [mgauss_hermite()]).
//' @return A single number, the product moment.
//' @section Errors: The size errors of [getprobab()], in the same order; a
//'   `powers` element that is negative, `NaN` or above 4294967295 is refused;
//'   "The interval has zero probabiliaty" from [univariatequadmom()].
//' @family moments
//' @export
//' @examples
//' grid <- mgauss_hermite(20, 0, matrix(1), 0)
//' L <- matrix(1, 2, 1)
//' p <- getprobab(c(0, 0), c(1, 1), c(-Inf, -Inf), c(0, 0), L, grid)
//' getExpect(c(1, 0), c(-Inf, -Inf), c(0, 0), c(0, 0), c(1, 1), p, L,
//'           matrix(0), grid$weights, grid$nodes)
// [[Rcpp::export(rng = false)]]
double getExpect(quadmom::Powers powers, arma::vec lower, arma::vec upper,
                 arma::vec mu, arma::vec sd, double prob, arma::mat loadings,
                 arma::mat spare, arma::vec weights, arma::mat nodes) {
  const Model model(lower, upper, mu, sd, loadings, nodes);
  const ProductMoment moment{model, powers.values};
  const SizeFault fault = moment.first_fault(weights.n_elem);
  if (fault.found) {
    // A zero probability met before the fault is raised first.
    if (!moment.defined_before(fault)) Rcpp::stop(quadmom::message::zero_probability);
    Rcpp::stop(fault.message);
  }
  double total = 0.0;
  bool defined = true;
  quadmom::for_point_chunks(weights.n_elem, model.coordinates(),
                            [&](arma::uword from, arma::uword to) {
                              defined = moment.sum(weights, from, to, total);
                              return defined;
                            });
  if (!defined) Rcpp::stop(quadmom::message::zero_probability);
  return total / prob;
}

namespace {

// The per-coordinate factors of one grid point: the interval probability, and
// that probability times the first and times the second truncated moment.
struct PointFactors {
  explicit PointFactors(arma::uword n) : probability(n), first(n), second(n) {}
  arma::vec probability, first, second;
};

// True when the truncated moments of coordinate i at point j are undefined:
// its probability is not zero in the grid form but zero in the form of
// univariatequadmom().
bool undefined_at(const Model& model, arma::uword i, arma::uword j) {
  const Coordinate c = model.at(i, j);
  Interval s;
  return c.probability != 0.0 && !standardise(c.mean, c.lower, c.upper, c.sd, s);
}

// Fills the factors of grid point j; false when a truncated moment there is
// undefined.
bool point_factors(const Model& model, arma::uword j, PointFactors& f) {
  for (arma::uword i = 0; i < model.coordinates(); ++i) {
    const Coordinate c = model.at(i, j);
    f.probability[i] = f.first[i] = f.second[i] = c.probability;
    if (c.probability == 0.0) continue;
    Interval s;
    if (!standardise(c.mean, c.lower, c.upper, c.sd, s)) return false;
    f.first[i] = c.probability * truncated_raw_moment(1, c.mean, c.lower, c.upper, c.sd, s);
    f.second[i] = c.probability * truncated_raw_moment(2, c.mean, c.lower, c.upper, c.sd, s);
  }
  return true;
}

// The loop of getMeanVar() stops at an undefined moment of coordinate 0 and
// goes on past one of a later coordinate, so that a size fault further on
// takes precedence over the latter only. True when the loop would stop
// before `fault`.
bool stops_before(const Model& model, const SizeFault& fault) {
  for (arma::uword j = 0; fault.comes_after(j, 0); ++j)
    if (undefined_at(model, 0, j)) return true;
  return false;
}

// probability[from] * ... * probability[n-1] multiplied into `prod`, left to
// right.
double times_tail(double prod, const arma::vec& probability, arma::uword from) {
  for (arma::uword l = from; l < probability.n_elem; ++l) prod = prod * probability[l];
  return prod;
}

// Adds grid point j's terms of every first and second moment. Each product is
// formed left to right over the coordinates, as a separate pass per moment
// would form it; the prefix over coordinates before the first powered one is
// shared.
void accumulate_point(const PointFactors& f, double weight, arma::vec& first,
                      arma::mat& second) {
  const arma::uword n = f.probability.n_elem;
  double prefix = 1.0;
  for (arma::uword i = 0; i < n; ++i) {
    second.at(i, i) =
        times_tail(prefix * f.second[i], f.probability, i + 1) * weight + second.at(i, i);
    first[i] = times_tail(prefix * f.first[i], f.probability, i + 1) * weight + first[i];
    double running = prefix * f.first[i];
    for (arma::uword k = i + 1; k < n; ++k) {
      second.at(i, k) = times_tail(running * f.first[k], f.probability, k + 1) * weight +
                        second.at(i, k);
      running = running * f.probability[k];
    }
    prefix = prefix * f.probability[i];
  }
}

}  // namespace

//' Truncated mean and covariance of a factor model, by quadrature
//'
//' The mean vector and covariance matrix of the model of [getprobab()]
//' truncated to the rectangle between `lower` and `upper`. The first and
//' second moments are exactly those that [getExpect()] gives, each divided by
//' `prob`, but all of them are summed in a single pass over the grid.
//'
//' The covariance is formed as the second moments minus the outer product
//' of the mean, which loses digits when the means are large against the
//' standard deviations; [truncated_moments()] centres the model first.
//'
//' @inheritParams getExpect
//' @return A list with `tmean`, an `n` x 1 matrix, and `tvar`, the `n` x `n`
//'   covariance matrix (exactly symmetric).
//' @section Errors: As [getExpect()]; an `n` of 65536 or more is refused
//'   before any moment is computed.
//' @family moments
//' @export
//' @examples
//' grid <- mgauss_hermite(20, 0, matrix(1), 0)
//' L <- matrix(1, 2, 1)
//' p <- getprobab(c(0, 0), c(1, 1), c(-Inf, -Inf), c(0, 0), L, grid)
//' getMeanVar(c(-Inf, -Inf), c(0, 0), c(0, 0), c(1, 1), p, L, matrix(0),
//'            grid$weights, grid$nodes)
// [[Rcpp::export(rng = false)]]
Rcpp::List getMeanVar(arma::vec lower, arma::vec upper, arma::vec mu, arma::vec sd,
                      double prob, arma::mat loadings, arma::mat spare, arma::vec weights,
                      arma::mat nodes) {
  const arma::uword n = mu.n_elem;
  if (!quadmom::fits_in_matrix(n, n)) Rcpp::stop(quadmom::message::size_too_large);
  const Model model(lower, upper, mu, sd, loadings, nodes);
  const SizeFault fault = model.size_fault(weights.n_elem);
  if (fault.found) {
    if (stops_before(model, fault)) Rcpp::stop(quadmom::message::zero_probability);
    Rcpp::stop(fault.message);
  }
  arma::mat tvar(n, n, arma::fill::zeros);
  arma::vec tmean(n, arma::fill::zeros);
  PointFactors factors(n);
  bool defined = true;
  // A point costs of the order of n^2 products.
  quadmom::for_point_chunks(weights.n_elem, n * std::max<arma::uword>(n, 1),
                            [&](arma::uword from, arma::uword to) {
                              for (arma::uword j = from; j < to && defined; ++j) {
                                defined = point_factors(model, j, factors);
                                accumulate_point(factors, weights[j], tmean, tvar);
                              }
                              return defined;
                            });
  if (!defined) Rcpp::stop(quadmom::message::zero_probability);
  tmean = tmean / prob;
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword k = i; k < n; ++k)
      tvar.at(k, i) = tvar.at(i, k) = tvar.at(i, k) / prob;
  }
  tvar = tvar - tmean * tmean.t();
  Rcpp::List out =
      Rcpp::List::create(Rcpp::Named("tmean") = tmean, Rcpp::Named("tvar") = tvar);
  return out;
}
