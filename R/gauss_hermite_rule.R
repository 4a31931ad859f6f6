# The univariate Gauss-Hermite rule for the standard normal density, from
# fastGHQuad (weight function exp(-x^2)) rescaled as mgauss_hermite() rescales
# it: nodes times sqrt(2), weights divided by sqrt(pi). Each order is computed
# once per session.
rule_cache <- new.env(parent = emptyenv())

standard_normal_rule <- function(order) {
  key <- as.character(order)
  rule <- rule_cache[[key]]
  if (is.null(rule)) {
    data <- fastGHQuad::gaussHermiteData(order)
    rule <- list(nodes = data$x * sqrt(2), weights = data$w / sqrt(pi))
    assign(key, rule, envir = rule_cache)
  }
  rule
}
