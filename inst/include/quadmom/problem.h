// A factor model and one observation of it, prepared for quadrature over the
// whitened factors u of f = latent_mean + root u, u ~ N(0, I_r).
#ifndef QUADMOM_PROBLEM_H
#define QUADMOM_PROBLEM_H

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <limits>
#include <vector>

#include "status.h"

namespace quadmom {

// The model that every observation shares: coordinate i is, given the
// factors f ~ N(latent_mean, latent_cov), normal with mean
// mu_i + loadings_i f and standard deviation sd_i.
struct Model {
  arma::vec sd;
  arma::mat loadings;      // n x q
  arma::vec latent_mean;   // q
  arma::mat root;          // q x r, root root' = latent_cov
  arma::vec factor_shift;  // loadings latent_mean
  arma::mat slopes;        // loadings root, each row over its sd (n x r)
  arma::uword coordinates() const { return sd.n_elem; }
  arma::uword factors() const { return loadings.n_cols; }
  arma::uword dimensions() const { return root.n_cols; }
};

// One observation on each coordinate's standard scale: given u, coordinate i
// lies in (a_i - s_i'u, b_i - s_i'u) with the probability of the standard
// normal, s_i the rows of `slopes`; an exact coordinate (flagged in `exact`,
// empty when there are none) is observed at a_i = b_i and contributes its
// density there. `centre` is where the standard scale of each coordinate
// has its origin, mu + loadings latent_mean.
struct Problem {
  arma::vec a, b, sd, centre;
  arma::mat slopes;
  std::vector<bool> exact;
  bool is_exact(arma::uword i) const { return !exact.empty() && exact[i]; }
  bool has_exact() const { return std::find(exact.begin(), exact.end(), true) != exact.end(); }
  arma::uword coordinates() const { return sd.n_elem; }
  arma::uword dimensions() const { return slopes.n_cols; }
};

// Symmetric up to a relative mean difference of 100 eps, as isSymmetric()
// judges it.
inline bool is_symmetric(const arma::mat& x) {
  if (x.n_rows != x.n_cols) return false;
  const double scale = arma::accu(arma::abs(x));
  const double difference = arma::accu(arma::abs(x - x.t()));
  return difference <= 100 * std::numeric_limits<double>::epsilon() * std::max(scale, 1.0);
}

// The symmetric eigen-decomposition of a covariance: its eigenvalues and
// their eigenvectors (the columns of `vectors`), in any order. The
// integrator decomposes nothing itself: in R this is base::eigen's, which
// mgauss_hermite() maps its grids with as well.
struct Eigen {
  arma::vec values;
  arma::mat vectors;
};

// The eigenvectors, column j scaled by sqrt(values[j]): a root of the matrix
// they decompose (NaN in the columns of negative eigenvalues).
inline arma::mat eigen_root(const arma::mat& vectors, const arma::vec& values) {
  return vectors * arma::diagmat(arma::sqrt(values));
}

// A q x r matrix with root root' = latent_cov from its decomposition
// `eigen`, leaving out the directions of zero variance up to rounding
// (columns in decreasing order of variance); false for a matrix that is not
// symmetric, a decomposition of other sizes, or an eigenvalue negative
// beyond rounding.
inline bool latent_root(const arma::mat& latent_cov, const Eigen& eigen, arma::mat& root) {
  const double eps = std::numeric_limits<double>::epsilon();
  const arma::uword q = latent_cov.n_rows;
  root.set_size(q, 0);
  if (!is_symmetric(latent_cov) || eigen.values.n_elem != q ||
      eigen.vectors.n_rows != q || eigen.vectors.n_cols != q)
    return false;
  if (q == 0) return true;
  if (!eigen.values.is_finite()) return false;
  const arma::uvec decreasing = arma::sort_index(eigen.values, "descend");
  const double largest = eigen.values[decreasing[0]];
  if (eigen.values[decreasing[q - 1]] < -std::sqrt(eps) * std::fabs(largest)) return false;
  const double threshold = 1000.0 * eps * std::max(largest, 0.0);
  const arma::uvec keep = decreasing.head(arma::accu(eigen.values > threshold));
  root = eigen_root(eigen.vectors.cols(keep), eigen.values.elem(keep));
  return true;
}

// The shared model; `latent_cov_not_psd` when latent_cov has no root.
// `eigen` is latent_cov's decomposition (see latent_root()).
inline Status make_model(const arma::vec& sd, const arma::mat& loadings,
                         const arma::vec& latent_mean, const arma::mat& latent_cov,
                         const Eigen& eigen, Model& model) {
  if (!latent_root(latent_cov, eigen, model.root)) return Status::latent_cov_not_psd;
  model.sd = sd;
  model.loadings = loadings;
  model.latent_mean = latent_mean;
  model.factor_shift = loadings * latent_mean;
  model.slopes = loadings * model.root;
  model.slopes.each_col() /= sd;
  return Status::done;
}

// One observation of the model: its bounds and locations are read at
// lower[i * stride], ... for coordinate i. A coordinate with lower == upper
// is exact. The bounds are taken from mu before the factor means, so that a
// model far from the origin loses no more than the rounding of its own input.
inline Problem observation(const Model& model, const double* lower, const double* upper,
                           const double* mu, arma::uword stride = 1) {
  const arma::uword n = model.coordinates();
  Problem p;
  p.a.set_size(n);
  p.b.set_size(n);
  p.centre.set_size(n);
  p.sd = model.sd;
  p.slopes = model.slopes;
  bool any_exact = false;
  for (arma::uword i = 0; i < n; ++i) any_exact = any_exact || lower[i * stride] == upper[i * stride];
  if (any_exact) p.exact.assign(n, false);
  for (arma::uword i = 0; i < n; ++i) {
    const double l = lower[i * stride], u = upper[i * stride], m = mu[i * stride];
    p.centre[i] = m + model.factor_shift[i];
    p.a[i] = ((l - m) - model.factor_shift[i]) / model.sd[i];
    p.b[i] = ((u - m) - model.factor_shift[i]) / model.sd[i];
    if (any_exact) p.exact[i] = l == u;
  }
  return p;
}

}  // namespace quadmom

#endif
