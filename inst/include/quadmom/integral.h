// What an integral over the factors is asked to do (Settings) and what it
// gives back (Integral, with its Errors): the types that callers of
// integrate() handle, apart from the integrator itself.
#ifndef QUADMOM_INTEGRAL_H
#define QUADMOM_INTEGRAL_H

#include <armadillo>
#include <string>

#include "kernel.h"
#include "limits.h"
#include "status.h"

namespace quadmom {

// How to integrate. With `order` 0 the result aims at `tol`, climbing the
// rules given (in increasing order, see ladder_orders()); with an order the
// rules are that order's grid and a coarser one, whose difference is the
// error. With a `level` the rules are the sparse grids of that level and
// the one below (see sparse_grid.h). `budget` caps the evaluations of the
// Gauss-Kronrod rules, of the sparse grids and of the ladder's grids,
// counted as evaluations of an integrand of limits::budget_coordinates
// coordinates: an evaluation over more coordinates counts as many times
// more (see evaluation_budget()), so that the budget bounds the time.
struct Settings {
  double tol = 1e-8;
  int order = 0;
  int level = 0;
  bool adaptive = true;
  double prune = 0.0;
  double budget = limits::default_max_evaluations;
  // whether a sparse grid within tol is checked against its twin (see
  // adaptive_sparse()): passes whose errors nobody reads may go without
  bool twin_check = true;
};

// Estimated absolute errors of a Summary's elements (the probability's
// relative and its log's absolute), and the largest of them in the units of
// the tolerance: relative for the probability, in truncated standard
// deviations for the moments. The score is not in `scaled`. The errors of
// the covariance are either one per element in `cov`, or, with `cov` empty,
// `cov_bound` scale_i scale_j for every element (see covariance_errors()).
struct Errors {
  double prob_relative = 0.0, log_prob = 0.0;
  arma::vec mean, score;
  arma::mat cov;
  double cov_bound = 0.0;
  arma::vec cov_scale;
  double scaled = 0.0;
};

// The errors of the covariance as a matrix.
inline arma::mat covariance_errors(const Errors& e) {
  if (e.cov.n_elem > 0 || e.cov_scale.n_elem == 0) return e.cov;
  return e.cov_bound * e.cov_scale * e.cov_scale.t();
}

struct Integral {
  Status status = Status::done;
  Summary value;
  Errors error;
  const char* method = "";
  int order = 0;  // of the Gauss-Hermite grid of the result; 0 for other rules
  double points = 0.0, evaluations = 0.0;
  // why the computation stopped: `converged` where the error reached tol (and
  // at a fixed order or level); `budget` where it did not and the budget of
  // evaluations stopped a method on the way; `rounding_floor` where the
  // methods could refine no further; `interrupted`; `failed` with any status
  // but done and zero_probability
  Termination termination = Termination::converged;
  // the points of the largest grid asked for, for a report of its memory
  double points_asked = 0.0;
  // with Status::failed, the message of the exception
  std::string failure;
};

}  // namespace quadmom

#endif
