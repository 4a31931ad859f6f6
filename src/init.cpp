// The table of .Call routines, written out so that its order is fixed: the
// nine routines of the package's original interface first, in their order,
// then the internal routines of the R functions, whatever the source files
// are called. R finds the routines by these names only.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "scaled_outer.h"

extern "C" {
// With C linkage the linker matches these wrappers by name alone, so a wrong number of SEXP
// parameters here would still link. Each count has to agree with the wrapper's definition and with
// its row in call_routines: mgauss_hermite takes n, mu, Sigma and prune, hence four here and 4
// there.
SEXP _quadmom_mgauss_hermite(SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_univariatequadmom(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_getprobab(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// Ten parameters, because getExpect()'s unread `spare` matrix still takes a place in the call;
// dropping it would shift weights and nodes.
SEXP _quadmom_getExpect(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_getMeanVar(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_rcpparma_hello_world();
SEXP _quadmom_rcpparma_outerproduct(SEXP);
SEXP _quadmom_rcpparma_innerproduct(SEXP);
SEXP _quadmom_rcpparma_bothproducts(SEXP);
SEXP _quadmom_factor_observations(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_factor_integral(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_factor_adaptive_grid(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_standard_normal_rule_of(SEXP);
SEXP _quadmom_ladder_orders(SEXP, SEXP, SEXP);
SEXP _quadmom_latent_mode_search(SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_latent_curvature(SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_log_interval_probabilities(SEXP, SEXP);
SEXP _quadmom_integrator_limits();
SEXP _quadmom_plain_moment_args(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP _quadmom_core_limit_variables();
SEXP _quadmom_check_observation_sizes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

// Each row gives the name R looks up, the wrapper's address and its argument count. The cast to
// DL_FUNC discards the signature, so the compiler cannot check the count; R compares it with the
// arguments of each .Call and raises an error if they differ. No length is passed on registration,
// so the row of NULLs must stay last to end the table.
static const R_CallMethodDef call_routines[] = {
    {"_quadmom_mgauss_hermite", (DL_FUNC)&_quadmom_mgauss_hermite, 4},
    {"_quadmom_univariatequadmom", (DL_FUNC)&_quadmom_univariatequadmom, 5},
    {"_quadmom_getprobab", (DL_FUNC)&_quadmom_getprobab, 6},
    {"_quadmom_getExpect", (DL_FUNC)&_quadmom_getExpect, 10},
    {"_quadmom_getMeanVar", (DL_FUNC)&_quadmom_getMeanVar, 9},
    {"_quadmom_rcpparma_hello_world", (DL_FUNC)&_quadmom_rcpparma_hello_world, 0},
    {"_quadmom_rcpparma_outerproduct", (DL_FUNC)&_quadmom_rcpparma_outerproduct, 1},
    {"_quadmom_rcpparma_innerproduct", (DL_FUNC)&_quadmom_rcpparma_innerproduct, 1},
    {"_quadmom_rcpparma_bothproducts", (DL_FUNC)&_quadmom_rcpparma_bothproducts, 1},
    {"_quadmom_factor_observations", (DL_FUNC)&_quadmom_factor_observations, 19},
    {"_quadmom_factor_integral", (DL_FUNC)&_quadmom_factor_integral, 19},
    {"_quadmom_factor_adaptive_grid", (DL_FUNC)&_quadmom_factor_adaptive_grid, 10},
    {"_quadmom_standard_normal_rule_of", (DL_FUNC)&_quadmom_standard_normal_rule_of, 1},
    {"_quadmom_ladder_orders", (DL_FUNC)&_quadmom_ladder_orders, 3},
    {"_quadmom_latent_mode_search", (DL_FUNC)&_quadmom_latent_mode_search, 4},
    {"_quadmom_latent_curvature", (DL_FUNC)&_quadmom_latent_curvature, 4},
    {"_quadmom_log_interval_probabilities", (DL_FUNC)&_quadmom_log_interval_probabilities, 2},
    {"_quadmom_integrator_limits", (DL_FUNC)&_quadmom_integrator_limits, 0},
    {"_quadmom_plain_moment_args", (DL_FUNC)&_quadmom_plain_moment_args, 9},
    {"_quadmom_core_limit_variables", (DL_FUNC)&_quadmom_core_limit_variables, 0},
    {"_quadmom_check_observation_sizes", (DL_FUNC)&_quadmom_check_observation_sizes, 6},
    {NULL, NULL, 0}};

// R calls this by name when it loads the package's library, which is why it needs C linkage and
// the R_init_ prefix.
extern "C" void R_init_quadmom(DllInfo* dll) {
  // The NULL arguments stand for the .C, .Fortran and .External tables, of which there are none.
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  // With FALSE, R does not fall back on searching the library's exported symbols, so a new wrapper
  // needs a row in call_routines before .Call can reach it.
  R_useDynamicSymbols(dll, FALSE);
  register_scaled_outer(dll);
}
