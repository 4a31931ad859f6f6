// How a computation of the integrator ended; the callers turn anything but
// `done` into their own errors. Nothing in the integrator throws to its
// caller: every exception becomes one of these at integrate().
#ifndef QUADMOM_STATUS_H
#define QUADMOM_STATUS_H

namespace quadmom {

enum class Status {
  done,
  // the log-integrand over the factors is not finite at their mean
  mode_not_finite_at_mean,
  // its curvature is not finite on the way to the mode
  mode_curvature_not_finite,
  // Newton's method did not reach the mode in max_mode_steps steps
  mode_no_convergence,
  // the data have probability zero at working precision, so that their
  // moments and score are undefined
  zero_probability,
  // a latent covariance that is not symmetric positive semi-definite
  latent_cov_not_psd,
  // the Interrupter asked to stop
  interrupted,
  // memory ran out (std::bad_alloc)
  out_of_memory,
  // every point of a grid of a fixed order has probability zero, though no
  // coordinate's own interval has
  grid_misses_rectangle,
  // the rules given to integrate() are fewer than two, or one has no node or
  // not as many weights as nodes; or the settings have a tol that is not
  // positive or a negative budget
  invalid_arguments,
  // any other exception inside the integrator (the linear algebra's own
  // errors); its message is kept with the result
  failed
};

// Why an adaptive computation stopped: its error reached the tolerance;
// the evaluations it may take ran out; it can refine no further (a piece too
// short to bisect, the finest rule given); it was interrupted; or it failed.
enum class Termination { converged, budget, rounding_floor, interrupted, failed };

const int max_mode_steps = 100;

}  // namespace quadmom

#endif
