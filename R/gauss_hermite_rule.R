# The univariate Gauss-Hermite rules for the standard normal density that
# the integrator climbs, those of mgauss_hermite(); each order, and each
# ladder of orders, is built once per session.
rule_cache <- new.env(parent = emptyenv())

standard_normal_rule <- function(order) {
  key <- as.character(order)
  rule <- rule_cache[[key]]
  if (is.null(rule)) {
    rule <- standard_normal_rule_of(order)
    assign(key, rule, envir = rule_cache)
  }
  rule
}

# The rules of `orders` one after the other, then those of orders 1 to
# `lower_orders`, as the compiled code takes them.
concatenated_rules <- function(orders, lower_orders = 0L) {
  key <- paste(c("rules", orders, "lower", lower_orders), collapse = " ")
  rules <- rule_cache[[key]]
  if (is.null(rules)) {
    each <- lapply(c(orders, seq_len(lower_orders)), standard_normal_rule)
    rules <- list(orders = as.integer(orders), lower_orders = as.integer(lower_orders),
                  nodes = unlist(lapply(each, `[[`, "nodes")),
                  weights = unlist(lapply(each, `[[`, "weights")))
    assign(key, rules, envir = rule_cache)
  }
  rules
}

# The rules of an integral over q factors: to the tolerance, the ladder that
# starts at order `start` (20 unless a caller that needs less accuracy asks
# for a cheaper first grid), with the rules of every order up to its second
# rung, which the integrator takes for grids below the ladder's; at a fixed
# order, half of it and the order itself. Looked up by a key that is cheap
# to make, since small calls pay for it.
integrator_rules <- function(order, q, start = default_order) {
  key <- if (is.null(order)) paste("ladder", q, start) else order
  rules <- integrator_cache[[as.character(key)]]
  if (!is.null(rules)) return(rules)
  rules <- if (is.null(order)) {
    orders <- ladder_orders(start, q, limit("max_order"))
    concatenated_rules(orders, orders[2])
  } else {
    concatenated_rules(c(max(1L, order %/% 2L), order))
  }
  assign(as.character(key), rules, envir = integrator_cache)
  rules
}
integrator_cache <- new.env(parent = emptyenv())
