// Small linear-algebra examples of the Rcpp and RcppArmadillo interface.
#include "quadmom_types.h"

//' @rdname rcpparma_examples
//' @export
// [[Rcpp::export(rng = false)]]
arma::mat rcpparma_hello_world() {
  arma::mat m1 = arma::eye<arma::mat>(3, 3);
  arma::mat m2 = arma::eye<arma::mat>(3, 3);
  return m1 + 3 * (m1 + m2);
}

//' @rdname rcpparma_examples
//' @export
// [[Rcpp::export(rng = false)]]
arma::mat rcpparma_outerproduct(const arma::colvec& x) {
  const arma::uword n = x.n_elem;
  if (!quadmom::fits_in_matrix(n, n)) Rcpp::stop(quadmom::message::size_too_large);
  arma::mat out(n, n);
  for (arma::uword j = 0; j < n; ++j) {
    for (arma::uword i = j; i < n; ++i) out.at(j, i) = out.at(i, j) = x[i] * x[j];
  }
  return out;
}

//' @rdname rcpparma_examples
//' @export
// [[Rcpp::export(rng = false)]]
double rcpparma_innerproduct(const arma::colvec& x) { return arma::as_scalar(x.t() * x); }

//' @rdname rcpparma_examples
//' @export
// [[Rcpp::export(rng = false)]]
Rcpp::List rcpparma_bothproducts(const arma::colvec& x) {
  arma::mat outer = rcpparma_outerproduct(x);
  double inner = rcpparma_innerproduct(x);
  return Rcpp::List::create(Rcpp::Named("outer") = outer, Rcpp::Named("inner") = inner);
}
