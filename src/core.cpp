// The one translation unit that compiles the integrator: the other files
// call it through bridge.h, so that a change to the core recompiles this
// file alone besides those that use its smaller parts.
// RcppArmadillo first (through bridge.h), so that Armadillo writes to R's
// console, not to std::cerr.
#include "bridge.h"

#include <quadmom/quadmom.h>

namespace quadmom {
namespace bridge {

Integral integrate(const Problem& p, const Request& request, const Rules& rules,
                   const Settings& settings, Interrupter& stop) {
  return quadmom::integrate(p, request, rules.ladder, rules.lower, settings, stop);
}

}  // namespace bridge
}  // namespace quadmom
