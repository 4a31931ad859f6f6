// Truncated normal moments: the closed-form univariate moments, and the region
// probability, product moments, mean and covariance of the conditionally
// independent model summed over a quadrature grid.
#include <cmath>

#include "quadmom_types.h"

namespace {

const char* const zero_probability = "The interval has zero probabiliaty";

// Standard normal distribution function, its upper tail and its density, in
// the exact arithmetic the results depend on.
double lower_tail(double x) { return erfc(x / -1.4142135623730951) * 0.5; }
double upper_tail(double x) { return erfc(x / 1.4142135623730951) * 0.5; }
double density(double x) { return exp((x * x) * -0.5) / 2.5066282746310007; }

bool is_infinite(double x) { return std::fabs(x) > 1.7976931348623157e308; }

// Above the mean both distribution values round towards 1 and their
// difference loses every digit; there the upper tails are subtracted instead.
bool above_mean(double standardised_lower) {
  return standardised_lower > 0.0 && !is_infinite(standardised_lower);
}

// The standardised bounds of an interval, their densities and its probability.
// An infinite bound is replaced by -10 or 10, which only ever multiplies a
// density of 0.
struct Interval {
  double alpha = -10.0, beta = 10.0;
  double density_alpha = 0.0, density_beta = 0.0;
  double probability = 1.0;
};

// False when the interval has probability zero.
bool standardise(double mu, double lower, double upper, double sd, Interval& out) {
  const bool lower_infinite = is_infinite(lower);
  const bool upper_infinite = is_infinite(upper);
  double cdf_alpha = 0.0, cdf_beta = 1.0;
  if (!lower_infinite) {
    out.alpha = (lower - mu) / sd;
    out.density_alpha = density(out.alpha);
  }
  if (!upper_infinite) {
    out.beta = (upper - mu) / sd;
    out.density_beta = density(out.beta);
  }
  if (lower_infinite && upper_infinite) return true;
  if (above_mean(out.alpha)) {
    out.probability =
        upper_tail(out.alpha) - (upper_infinite ? 0.0 : upper_tail(out.beta));
  } else {
    if (!lower_infinite) cdf_alpha = lower_tail(out.alpha);
    if (!upper_infinite) cdf_beta = lower_tail(out.beta);
    out.probability = cdf_beta - cdf_alpha;
  }
  return out.probability != 0.0;
}

// E[X^k] from the standardised interval: the recursion
// M_i = (i - 1) M_{i-2} + (alpha^{i-1} phi(alpha) - beta^{i-1} phi(beta)) / Z
// summed as the binomial expansion in Horner form in mu.
double raw_moment(int k, double mu, double sd, const Interval& s) {
  if (k == 0) return 1.0;
  const double Z = s.probability;
  const double m1 = (s.density_alpha - s.density_beta) / Z;
  double u = (sd * k) * m1 + mu;
  if (k <= 1) return u;
  double p_alpha = s.density_alpha, p_beta = s.density_beta, v = sd;
  double m_before = 1.0, m_last = m1;
  for (int i = 2; i <= k; ++i) {
    p_alpha = p_alpha * s.alpha;
    p_beta = p_beta * s.beta;
    v = v * sd;
    u = u * mu;
    const double m = (i - 1) * m_before + (p_alpha - p_beta) / Z;
    u = u + (Rf_choose(k, i) * v) * m;
    m_before = m_last;
    m_last = m;
    quadmom::check_interrupt(static_cast<arma::uword>(i));
  }
  return u;
}

// One coordinate of the model at one grid point: its bounds, sd, node mean and
// interval probability.
struct Coordinate {
  double lower, upper, sd, mean, probability;
};

// The model of the moment routines. Sizes are checked lazily, at the first
// (point, coordinate) pair that needs a missing row or element, with
// Armadillo's own checks and messages.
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

  Coordinate at(arma::uword i, arma::uword j) const {
    Coordinate c;
    c.mean = mu_[i] + shift(i, j);
    c.sd = sd_(i);
    c.upper = upper_(i);
    c.lower = lower_(i);
    c.probability = interval_probability(c.lower, c.upper, c.mean, c.sd);
    return c;
  }

  // P(lower < X < upper) for X ~ N(mean, sd), in erfc form.
  static double interval_probability(double lower, double upper, double mean, double sd) {
    const double s = sd * -1.4142135623730951;
    const double t = -s;
    const double q = (lower - mean) / t;
    if (q > 0.0 && !is_infinite(q)) return 0.5 * erfc(q) - 0.5 * erfc((upper - mean) / t);
    return 0.5 * erfc((upper - mean) / s) - 0.5 * erfc((lower - mean) / s);
  }

 private:
  // Row i of the loadings times row j of the nodes, checked as the Armadillo
  // product would be but without a temporary.
  double shift(arma::uword i, arma::uword j) const {
    (void)nodes_.row(j);
    (void)loadings_.row(i);
    if (loadings_.n_cols != nodes_.n_cols) {
      const arma::mat product = loadings_.row(i) * nodes_.row(j).t();  // throws
    }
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
// [[Rcpp::export]]
double univariatequadmom(int k, double mu, double lower, double upper, double sd) {
  Interval s;
  if (!standardise(mu, lower, upper, sd, s)) Rcpp::stop(zero_probability);
  return raw_moment(k, mu, sd, s);
}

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
// [[Rcpp::export]]
double getprobab(arma::vec mu, arma::vec sd, arma::vec lower, arma::vec upper,
                 arma::mat loadings, Rcpp::List grid) {
  const arma::vec weights = Rcpp::as<arma::vec>(grid["weights"]);
  const arma::mat nodes = Rcpp::as<arma::mat>(grid["nodes"]);
  const Model model(lower, upper, mu, sd, loadings, nodes);
  double total = 0.0;
  for (arma::uword j = 0; j < weights.n_elem; ++j) {
    double prod = 1.0;
    for (arma::uword i = 0; i < model.coordinates(); ++i)
      prod = prod * model.at(i, j).probability;
    total = total + prod * weights[j];
    quadmom::check_interrupt(j);
  }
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
// [[Rcpp::export]]
double getExpect(arma::Col<unsigned int> powers, arma::vec lower, arma::vec upper,
                 arma::vec mu, arma::vec sd, double prob, arma::mat loadings,
                 arma::mat spare, arma::vec weights, arma::mat nodes) {
  const Model model(lower, upper, mu, sd, loadings, nodes);
  double total = 0.0;
  for (arma::uword j = 0; j < weights.n_elem; ++j) {
    double prod = 1.0;
    for (arma::uword i = 0; i < model.coordinates(); ++i) {
      const Coordinate c = model.at(i, j);
      double factor = c.probability;
      if (c.probability != 0.0 && powers(i) != 0)
        factor = c.probability * univariatequadmom(static_cast<int>(powers(i)), c.mean,
                                                   c.lower, c.upper, c.sd);
      prod = prod * factor;
    }
    total = prod * weights[j] + total;
    quadmom::check_interrupt(j);
  }
  return total / prob;
}

namespace {

// The per-coordinate factors of one grid point: the interval probability, and
// that probability times the first and times the second truncated moment.
struct PointFactors {
  explicit PointFactors(arma::uword n) : probability(n), first(n), second(n) {}
  arma::vec probability, first, second;
};

// Fills the factors of grid point j. A zero-probability failure of
// coordinate 0 is raised at once; for a later coordinate it is recorded in
// `deferred_failure`, since a size fault anywhere in the grid takes
// precedence over it.
void point_factors(const Model& model, arma::uword j, PointFactors& f,
                   bool& deferred_failure) {
  for (arma::uword i = 0; i < model.coordinates(); ++i) {
    const Coordinate c = model.at(i, j);
    f.probability[i] = f.first[i] = f.second[i] = c.probability;
    if (c.probability == 0.0) continue;
    Interval s;
    if (!standardise(c.mean, c.lower, c.upper, c.sd, s)) {
      if (i == 0) Rcpp::stop(zero_probability);
      deferred_failure = true;
      continue;
    }
    f.first[i] = c.probability * raw_moment(1, c.mean, c.sd, s);
    f.second[i] = c.probability * raw_moment(2, c.mean, c.sd, s);
  }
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
// [[Rcpp::export]]
Rcpp::List getMeanVar(arma::vec lower, arma::vec upper, arma::vec mu, arma::vec sd,
                      double prob, arma::mat loadings, arma::mat spare, arma::vec weights,
                      arma::mat nodes) {
  const arma::uword n = mu.n_elem;
  arma::mat tvar(n, n, arma::fill::zeros);
  arma::vec tmean(n, arma::fill::zeros);
  const Model model(lower, upper, mu, sd, loadings, nodes);
  PointFactors factors(n);
  bool deferred_failure = false;
  for (arma::uword j = 0; n > 0 && j < weights.n_elem; ++j) {
    point_factors(model, j, factors, deferred_failure);
    accumulate_point(factors, weights[j], tmean, tvar);
    quadmom::check_interrupt(j);
  }
  if (deferred_failure) Rcpp::stop(zero_probability);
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
