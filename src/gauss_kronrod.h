// Adaptive Gauss-Kronrod quadrature over the whitened factors: nested
// one-dimensional 15-point Kronrod rules, each with its embedded 7-point
// Gauss rule for the error, that bisect where the error is. The subdivision
// starts from the points where a coordinate's bound crosses its conditional
// mean, where the integrand of a strongly loaded model has a sharp edge.
#ifndef QUADMOM_GAUSS_KRONROD_H
#define QUADMOM_GAUSS_KRONROD_H

#include "factor_kernel.h"

namespace quadmom {

// The reference a rule's integrals are scaled by: a probability (its log),
// and a centre and scale for each coordinate (on the centred scale), so that
// every tracked quantity is about 1 and one tolerance fits them all.
struct Reference {
  double log_prob;
  arma::vec centre, scale;
  bool moments;
};

// Integrals over a region of the latent space, divided by the reference
// probability: a0 of the integrand, a1 of the integrand times the
// standardised conditional means d_i = (m_i - centre_i) / scale_i, a2 of the
// integrand times d_i d_j + conditional covariance / (scale_i scale_j).
struct Tracked {
  double a0 = 0.0;
  arma::vec a1;
  arma::mat a2;
  static Tracked zero(arma::uword n, bool moments);
  void add(const Tracked& x, double factor = 1.0);
  void add_difference(const Tracked& x, const Tracked& y);  // adds |x - y|
  double largest() const;
};

// The final nodes of the rule (a grid for summarise_points()), the Kronrod
// integrals, their estimated error (the sums of |Kronrod - Gauss| over the
// final intervals, nested errors added) and the number of points at which
// the integrand was evaluated. `converged` is false when the budget of
// evaluations ran out first.
struct KronrodResult {
  LatentGrid grid;
  Tracked value, error;
  double evaluations = 0.0;
  bool converged = true;
};

// Integrates over the box centre +- half_width (one element per whitened
// factor) until the largest tracked error is at most `target`, or at most
// `relative` times the largest tracked value, evaluating
// the integrand at no more than `budget` points. `width` is the spacing of
// the first subdivision in each dimension. `poll` is called every ten
// thousand evaluations or so (the caller's chance to stop the work).
KronrodResult adaptive_kronrod(const CentredModel& model, const Reference& reference,
                               const arma::vec& centre, double half_width,
                               const arma::vec& width, double relative, double target,
                               double budget, void (*poll)());

}  // namespace quadmom

#endif
