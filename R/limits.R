# The limits of the integrals as the compiled code states them
# (inst/include/quadmom/limits.h): the highest order of a rule, the most
# factors of an integral to a tolerance, the highest sparse level, the most
# elements of a 32-bit count, the default evaluation budget. Read once per
# session.
limits_cache <- new.env(parent = emptyenv())

limit <- function(name) {
  value <- limits_cache[[name]]
  if (is.null(value)) {
    list2env(integrator_limits(), envir = limits_cache)
    value <- limits_cache[[name]]
  }
  value
}
