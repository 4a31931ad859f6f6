// The limits of quadmom's integrals, in one table: the integrator reads
// them here, the R functions through the one routine that hands them over
// (limits() in R), so that a limit and the message that states it never
// disagree.
#ifndef QUADMOM_LIMITS_H
#define QUADMOM_LIMITS_H

namespace quadmom {
namespace limits {

// The highest order of a Gauss-Hermite rule that the integrator climbs to:
// the rule's own computation (fastGHQuad's) grows with the cube of the order
// and cannot be interrupted, and by this order an adaptive grid has long
// reached working precision wherever a Gauss-Hermite rule converges at all.
const int max_order = 500;

// The highest order of mgauss_hermite()'s rule: fastGHQuad takes about 1 s
// at 1000 and 40 s at 3000, without a check for interrupts, and computes the
// size of its n x n matrix in int, so that from 46341 on R aborts or
// crashes.
const int max_rule_order = 1000;

// The most factors of an integral to a tolerance and of a sparse grid: a
// sparse grid's points are keyed by their nodes' numbers in base 35, and
// 35^12 fits in 64 bits where 35^13 does not.
const int max_factors = 12;

// The highest level of a fixed classical sparse grid: level 15 over six
// factors already has millions of points.
const int max_sparse_level = 15;

// The most elements of a matrix or an index grid with 32-bit counts,
// 2^32 - 1.
const double max_elements = 4294967295.0;

// The default evaluation budget of an integral to a tolerance
// (quadmom.max_evaluations), and the number of coordinates of the integrand
// that one evaluation of it stands for: an evaluation of n > 10
// coordinates counts as n / 10, so that a call that spends the budget takes
// about as long (a second or two) whatever the number of coordinates.
const double default_max_evaluations = 2e6;
const double budget_coordinates = 10;

}  // namespace limits
}  // namespace quadmom

#endif
