// quadmom's integrator for other packages (LinkingTo: quadmom, RcppArmadillo).
// Include RcppArmadillo.h (or armadillo) before it. Nothing here touches R:
// the functions are safe on any thread, report failures as a Status, and
// stop early when an Interrupter says so.
//
//   quadmom::Model model;                        // shared by all observations
//   // eigen: latent_cov's eigen-decomposition, in R base::eigen's
//   quadmom::make_model(sd, loadings, latent_mean, latent_cov, eigen, model);
//   // rules: the Gauss-Hermite rules of quadmom::ladder_orders(20, r), and
//   // lower: those of orders 1, 2, ... up to its second (in R, fastGHQuad's)
//   quadmom::Interrupter never;
//   // one observation: bounds and locations of its n coordinates
//   const quadmom::Problem p = quadmom::observation(model, lower, upper, mu);
//   quadmom::Request request;                     // the log-likelihood alone
//   request.score = true;                         // ... and its derivatives
//   const quadmom::Integral i = quadmom::integrate(p, request, rules, lower, {}, never);
//   // i.value.log_prob, i.error.log_prob, i.value.score, i.error.score
//
// integrate() never throws: what went wrong comes back in i.status (see
// status.h), and i.termination says why the adaptive methods stopped. Define
// ARMA_64BIT_WORD before including Armadillo where a grid may pass 2^32 - 1
// elements. The nested Gauss-Kronrod rules are an integrator of their own
// for any batch integrand: see nested_kronrod() in gauss_kronrod.h.
//
// See kernel.h for the layout of a Summary's moments and score.
#ifndef QUADMOM_QUADMOM_H
#define QUADMOM_QUADMOM_H

#include "integrator.h"

#endif
