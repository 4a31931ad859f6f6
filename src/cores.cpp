// The environment variables that limit parallelly::availableCores(), read
// for R/cores.R in one call: Sys.getenv() of three names costs a small
// call more than the rest of its thread count.
#include <Rcpp.h>

#include <cstdlib>
#include <string>

// Their values joined by a unit separator, unset ones empty, as one string
// that changes whenever one of them does.
// [[Rcpp::export(rng = false)]]
std::string core_limit_variables() {
  std::string out;
  for (const char* name : {"_R_CHECK_LIMIT_CORES_", "R_PARALLELLY_AVAILABLECORES_FALLBACK",
                           "MC_CORES"}) {
    const char* value = std::getenv(name);
    if (value) out += value;
    out += '\x1f';
  }
  return out;
}
