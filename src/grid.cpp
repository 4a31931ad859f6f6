// Multivariate Gauss-Hermite grids for N(mu, Sigma): the univariate rule, the
// tensor grid of the core, the eigen bridge and the mapped grid.
#include "r_services.h"

#include <quadmom/grid.h>
#include <quadmom/problem.h>

// The n-point Gauss-Hermite rule for the standard normal density, taken from
// fastGHQuad (weight function exp(-x^2)) and rescaled: nodes times sqrt(2),
// weights divided by sqrt(pi). Both come back as one-column matrices.
Rcpp::List fastGauss_Hermite(int n) {
  Rcpp::Environment ns = Rcpp::Environment::namespace_env("fastGHQuad");
  Rcpp::Function gauss_hermite_data = ns["gaussHermiteData"];
  Rcpp::List rule = gauss_hermite_data(Rcpp::Named("n") = n);
  arma::vec x = Rcpp::as<arma::vec>(rule["x"]);
  arma::vec w = Rcpp::as<arma::vec>(rule["w"]);
  arma::mat nodes = x * 1.4142135623730951;
  arma::mat weights = w / 1.7724538509055159;
  Rcpp::List out =
      Rcpp::List::create(Rcpp::Named("nodes") = nodes, Rcpp::Named("weights") = weights);
  return out;
}

// Refuses tensor grids whose n^d x d entries do not fit a 32-bit element
// count, before anything is allocated, with Armadillo's own message.
static void check_grid_size(int n, int d) {
  double rows = 1.0;
  for (int j = 0; j < d && rows * d <= quadmom::max_elements; ++j) rows *= n;
  if (rows * d > quadmom::max_elements)
    throw std::logic_error(quadmom::message::size_too_large);
}

static void check_order(int n) {
  if (n < 1) Rcpp::stop("The order `n` must be a whole number of at least 1.");
}

static void check_rule_order(int n) {
  if (n > quadmom::limits::max_rule_order)
    Rcpp::stop("The order `n` must be at most %d: the time to build the univariate rule "
               "grows as n^3, and it cannot be interrupted.",
               quadmom::limits::max_rule_order);
}

// Symmetric eigen-decomposition by base::eigen; the list comes back as R made
// it.
Rcpp::List my_eigen(arma::mat x) {
  // looked up at each call, so that a traced eigen() is the one called
  Rcpp::Function eigen = Rcpp::Environment::base_namespace()["eigen"];
  Rcpp::List out =
      eigen(Rcpp::Named("x") = x, Rcpp::Named("symmetric") = true,
            Rcpp::Named("only.values") = false, Rcpp::Named("EISPACK") = false);
  return out;
}

quadmom::Eigen eigen_of(const arma::mat& x) {
  quadmom::Eigen out;
  // LAPACK's dsyevr, under base::eigen, returns a finite 1 x 1 matrix as its
  // eigenvalue with the vector 1: taken as such, without the call into R,
  // which costs more than a small model's integral
  if (x.n_elem == 1 && std::isfinite(x[0])) {
    out.values = arma::vec{x[0]};
    out.vectors = arma::mat{1.0};
    return out;
  }
  const Rcpp::List eigen = my_eigen(x);
  out.values = Rcpp::as<arma::vec>(eigen["values"]);
  out.vectors = Rcpp::as<arma::mat>(eigen["vectors"]);
  return out;
}

// The points of the tensor rule for N(0, I) over d dimensions, one per row
// (first coordinate fastest), and their weights, the products of the
// univariate weights in column order: the core's tensor grid, built in
// chunks between which R is asked for a user interrupt. The caller has
// checked n and the grid's size. A grid without dimensions has no first
// column to fill; a rule of fewer than n nodes or weights fails as a
// selection of their elements would.
static void standard_grid(int n, int d, const arma::mat& rule_nodes, const arma::vec& w,
                          arma::mat& z, arma::vec& weights) {
  if (d == 0) throw std::logic_error(quadmom::message::col_out_of_bounds);
  const arma::uword order = static_cast<arma::uword>(n);
  if (rule_nodes.n_rows < order || w.n_elem < order)
    throw std::logic_error(quadmom::message::selection_out_of_bounds);
  quadmom::Interrupter stop(quadmom::bridge::interrupt_pending);
  if (!quadmom::tensor_grid(rule_nodes.col(0).head(order), w.head(order),
                            static_cast<arma::uword>(d), z, weights, stop))
    throw Rcpp::internal::InterruptedException();
}

//' Multivariate Gauss-Hermite grid for a normal distribution
//'
//' Builds the tensor-product Gauss-Hermite rule of order `n` for the
//' `d`-variate normal distribution N(`mu`, `Sigma`), optionally dropping its
//' lowest-weight points, and maps it through the eigen-decomposition of
//' `Sigma`.
//'
//' With the univariate rule \eqn{(x_k, w_k)} for the standard normal density,
//' point \eqn{i} of the grid is \eqn{\mu + A z_i} with
//' \eqn{A = V \Lambda^{1/2}} from `eigen(Sigma, symmetric = TRUE)`, and its
//' weight is the product of the univariate weights of its coordinates. Points
//' follow the tensor order, first coordinate fastest.
//'
//' The univariate rule comes from [fastGHQuad::gaussHermiteData()], whose
//' time grows as `n^3` and which cannot be interrupted: it takes about 1 s at
//' order 1000, 10 s at 2000, 40 s at 3000 and more than 10 minutes at 10000,
//' and from 46341 on it crashes R. Orders above 1000 are therefore refused; at
//' 1000 already over a quarter of the univariate weights underflow to 0,
//' while orders in the tens integrate smooth functions to full precision.
//'
//' @param n Order of the univariate rule: nodes per coordinate, a whole number
//'   from 1 to 1000.
//' @param mu Mean vector of length `d`.
//' @param Sigma Covariance matrix, `d` x `d`. Only its eigen-decomposition is
//'   used; a negative eigenvalue yields `NaN` coordinates, which happens for
//'   singular matrices whose zero eigenvalues compute as, say, -1e-17.
//' @param prune Pruning probability, a single number; there is no default.
//'   When above 0, the points whose weight is not strictly above the `prune`
//'   quantile of the weights (type 5 of [stats::quantile()]) are dropped;
//'   the remaining weights are not renormalised. A `prune` of 0, below 0 or
//'   `NaN` keeps every point.
//' @return A list with `nodes`, a `K` x `d` matrix of points, one per row, and
//'   `weights`, a `K` x 1 matrix of weights; `K` is `n^d` without pruning.
//' @section Errors: "Sigma is not a square matrix." and "mu and Sigma have
//'   nonconformable dimensions" come first; an order below 1 is refused, as is
//'   a grid of more than 2^32 - 1 index entries, and then an order above
//'   1000, before any call to fastGHQuad; errors of
//'   [fastGHQuad::gaussHermiteData()] and [base::eigen()] pass through.
//' @family quadrature
//' @export
//' @examples
//' grid <- mgauss_hermite(5, c(0, 1), matrix(c(1, 0.5, 0.5, 2), 2), 0)
//' sum(grid$weights)                        # 1
//' colSums(grid$nodes * c(grid$weights))    # the mean, c(0, 1)
//' centred <- sweep(grid$nodes, 2, c(0, 1))
//' crossprod(centred, centred * c(grid$weights)) # Sigma
//'
//' # dropping the lowest-weight half of the points
//' pruned <- mgauss_hermite(5, c(0, 1), matrix(c(1, 0.5, 0.5, 2), 2), 0.5)
//' nrow(pruned$nodes)
//' sum(pruned$weights)
// [[Rcpp::export(rng = false)]]
Rcpp::List mgauss_hermite(int n, arma::vec mu, arma::mat Sigma, double prune) {
  if (Sigma.n_rows != Sigma.n_cols) Rcpp::stop("Sigma is not a square matrix.");
  if (mu.n_elem != Sigma.n_rows)
    Rcpp::stop("mu and Sigma have nonconformable dimensions");
  const int d = static_cast<int>(mu.n_elem);
  check_order(n);
  check_grid_size(n, d);
  check_rule_order(n);

  Rcpp::List rule = fastGauss_Hermite(n);
  const arma::vec w = Rcpp::as<arma::vec>(rule["weights"]);
  const arma::mat rule_nodes = Rcpp::as<arma::mat>(rule["nodes"]);

  arma::mat z;
  arma::vec weights;
  standard_grid(n, d, rule_nodes, w, z, weights);

  if (prune > 0) {
    const arma::uvec keep = quadmom::kept_points(weights, prune);
    z = z.rows(keep);
    weights = weights.elem(keep);
  }

  Rcpp::List eigen = my_eigen(Sigma);
  const arma::vec lambda = Rcpp::as<arma::vec>(eigen["values"]);
  const arma::mat vectors = Rcpp::as<arma::mat>(eigen["vectors"]);
  const arma::mat scale = quadmom::eigen_root(vectors, lambda);

  // The points are written straight into the R matrix that is returned.
  Rcpp::NumericMatrix nodes_out(static_cast<int>(z.n_rows), d);
  arma::mat nodes(nodes_out.begin(), z.n_rows, static_cast<arma::uword>(d), false, true);
  nodes = z * scale.t();
  // each_row() dereferences the null memory of a matrix without rows
  if (nodes.n_rows > 0) nodes.each_row() += mu.t();

  Rcpp::List out = Rcpp::List::create(Rcpp::Named("nodes") = nodes_out,
                                      Rcpp::Named("weights") = arma::mat(weights));
  return out;
}

// The same rule as two vectors, for the R functions whose integrals climb
// through rules of several orders.
// [[Rcpp::export(rng = false)]]
Rcpp::List standard_normal_rule_of(int n) {
  check_order(n);
  check_rule_order(n);
  Rcpp::List rule = fastGauss_Hermite(n);
  return Rcpp::List::create(Rcpp::Named("nodes") = Rcpp::as<Rcpp::NumericVector>(rule["nodes"]),
                            Rcpp::Named("weights") = Rcpp::as<Rcpp::NumericVector>(rule["weights"]));
}
