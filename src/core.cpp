// The one translation unit that compiles the integrator: the other files
// call it through bridge.h, so that a change to the core recompiles this
// file alone besides those that use its smaller parts.
#include <quadmom/quadmom.h>

#include "bridge.h"

namespace quadmom {
namespace bridge {

Integral integrate(const Problem& p, const Request& request, const std::vector<Rule>& rules,
                   const Settings& settings, Interrupter& stop) {
  return quadmom::integrate(p, request, rules, settings, stop);
}

}  // namespace bridge
}  // namespace quadmom
