# Calls every registered routine of quadmom with each bad value of a table in
# place of each of its arguments in turn, the other arguments valid, and
# checks that every call either returns or raises an R error. Run by
# test-bad-input.R in a child R process, so that a crash shows up as the
# child's exit status. Usage: Rscript bad-input-sweep.R <progress file>
# The last line of the progress file is the label of the call under way, for
# the report of a crash. When QUADMOM_SWEEP_MESSAGES names a file, each call
# adds a line "<label>\t<outcome>" to it, the outcome being the error message
# or "value", so that two builds of the package can be compared call by call.
# The last lines printed are "planned=N calls=N errors=N skipped=N" and
# "reference results unchanged".
suppressPackageStartupMessages(library(quadmom))
progress <- file(commandArgs(trailingOnly = TRUE)[1], "w")
note <- function(label) {
  writeLines(label, progress)
  flush(progress)
}
outcomes_path <- Sys.getenv("QUADMOM_SWEEP_MESSAGES")
outcomes <- if (nzchar(outcomes_path)) file(outcomes_path, "w")
record <- function(label, outcome) {
  if (is.null(outcomes)) return(invisible())
  writeLines(paste0(label, "\t", encodeString(outcome)), outcomes)
  flush(outcomes)
}

grid1 <- mgauss_hermite(5, 0, matrix(1), 0)
L <- matrix(sqrt(0.5), 3, 1)
model <- list(mu = c(0, 0.5, -0.5), sd = rep(sqrt(0.5), 3), lower = c(-Inf, -1, 0),
              upper = c(0, Inf, 2))
prob <- getprobab(model$mu, model$sd, model$lower, model$upper, L, grid1)

valid <- list(
  mgauss_hermite = list(n = 3, mu = c(0, 1), Sigma = matrix(c(1, 0.3, 0.3, 1), 2),
                        prune = 0.2),
  univariatequadmom = list(k = 2, mu = 0.5, lower = -1, upper = 2, sd = 1.5),
  getprobab = list(mu = model$mu, sd = model$sd, lower = model$lower,
                   upper = model$upper, loadings = L, grid = grid1),
  getExpect = list(powers = c(1, 2, 0), lower = model$lower, upper = model$upper,
                   mu = model$mu, sd = model$sd, prob = prob, loadings = L,
                   spare = matrix(0), weights = grid1$weights, nodes = grid1$nodes),
  getMeanVar = list(lower = model$lower, upper = model$upper, mu = model$mu,
                    sd = model$sd, prob = prob, loadings = L, spare = matrix(0),
                    weights = grid1$weights, nodes = grid1$nodes),
  rcpparma_hello_world = list(),
  rcpparma_outerproduct = list(x = c(1, 2, 3)),
  rcpparma_innerproduct = list(x = c(1, 2, 3)),
  rcpparma_bothproducts = list(x = c(1, 2, 3))
)
# The internal routines behind truncated_moments() and adaptive_grid(), the
# table of limits, and the pieces of the mode search that tests call.
rule <- quadmom:::standard_normal_rule(5)
internal <- list(lower = model$lower, upper = model$upper, mu = model$mu, sd = model$sd,
                 loadings = L, latent_mean = 0, latent_cov = matrix(1), rule_nodes = rule$nodes,
                 rule_weights = rule$weights, prune = 0)
rule10 <- quadmom:::standard_normal_rule(10)
rule20 <- quadmom:::standard_normal_rule(20)
ladder <- list(nodes = c(rule10$nodes, rule20$nodes), weights = c(rule10$weights, rule20$weights),
               orders = c(10L, 20L), lower_orders = 0L)
valid <- c(valid, list(
  factor_integral = c(internal[1:7], ladder,
                      list(tol = 1e-8, order = 0L, level = 0L, adaptive = TRUE, prune = 0,
                           moments = TRUE, budget = 1e4, threads = 1L)),
  standard_normal_rule_of = list(n = 5L),
  ladder_orders = list(start = 20L, r = 1L, max_order = 500L),
  factor_adaptive_grid = internal,
  latent_mode_search = list(a = c(-1, 0), b = c(1, Inf), slopes = matrix(c(0.5, 1)),
                            max_steps = 100L),
  latent_curvature = list(a = c(-1, 0), b = c(1, Inf), slopes = matrix(c(0.5, 1)), u = 0.3),
  log_interval_probabilities = list(lo = c(-1, 40), hi = c(1, 41)),
  integrator_limits = list(),
  plain_moment_args = c(internal[1:7], list(order = 10, prune = 0)),
  core_limit_variables = list(),
  check_observation_sizes = list(N = 2, n = 3L, q = 1L, score = TRUE, moments = TRUE,
                                 hessian = TRUE),
  factor_observations = list(lower = rbind(c(-Inf, 0.5, 0), c(0, -1, -Inf)),
                             upper = rbind(c(0, 0.5, 2), c(Inf, 1, 1)),
                             mu = rbind(model$mu, model$mu), sd = model$sd, loadings = L,
                             latent_mean = 0, latent_cov = matrix(1), nodes = ladder$nodes,
                             weights = ladder$weights, orders = ladder$orders,
                             lower_orders = 0L, tol = 1e-8,
                             order = 0L, budget = 1e4, score = TRUE, moments = TRUE,
                             hessian = TRUE, twin_check = TRUE, threads = 1L)
))
routines <- names(getDLLRegisteredRoutines("quadmom")$.Call)
stopifnot(setequal(paste0("_quadmom_", names(valid)), routines))
call_routine <- function(name, args) do.call(get(name, envir = asNamespace("quadmom")), args)
reference <- lapply(names(valid), function(name) call_routine(name, valid[[name]]))

bad <- list(
  `NULL` = NULL, character = "a", character_vector = c("1", "2"), list = list(1, 2),
  named_list = list(weights = 1, nodes = 2),
  factor = factor(c("a", "b")), data_frame = data.frame(a = 1:2, b = 3:4),
  `function` = function(x) x, closure_builtin = sum, environment = new.env(),
  symbol = quote(x), call = quote(f(x)), raw = as.raw(1:3),
  complex = complex(real = 1, imaginary = 1), logical = TRUE, `NA` = NA,
  NA_integer = NA_integer_, NA_real = NA_real_, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf,
  negative = -1, negative_fraction = -0.5, fraction = 0.5, fraction_above_1 = 2.5,
  `2^31` = 2^31, `-2^31` = -2^31, `2^31+0.5` = 2^31 + 0.5, `2^32` = 2^32,
  `2^32+1` = 2^32 + 1, `1e300` = 1e300, `-1e300` = -1e300,
  empty_double = numeric(0), empty_integer = integer(0), empty_list = list(),
  matrix_0x0 = matrix(numeric(0), 0, 0), matrix_50x1 = matrix(1, 50, 1),
  matrix_1x50 = matrix(1, 1, 50), matrix_NA = matrix(NA_real_, 2, 2),
  matrix_Inf = matrix(c(1, Inf, Inf, 1), 2), array_3d = array(1, c(2, 2, 2)),
  integer_matrix = matrix(1:4, 2), character_matrix = matrix("a", 2, 2),
  vector_50 = rep(1, 50),
  grid_without_weights = list(nodes = grid1$nodes),
  grid_without_nodes = list(weights = grid1$weights),
  grid_unnamed = unname(grid1),
  grid_character_weights = list(weights = "a", nodes = grid1$nodes),
  grid_character_nodes = list(weights = grid1$weights, nodes = "a"),
  grid_nodes_not_matrix = list(weights = grid1$weights, nodes = c(grid1$nodes)),
  grid_nodes_3d = list(weights = grid1$weights, nodes = array(0, c(5, 1, 1))),
  grid_short_nodes = list(weights = grid1$weights, nodes = grid1$nodes[1:2, , drop = FALSE]),
  grid_long_weights = list(weights = rep(0.1, 50), nodes = grid1$nodes),
  grid_wide_nodes = list(weights = grid1$weights, nodes = cbind(grid1$nodes, 0)),
  grid_NULL_parts = list(weights = NULL, nodes = NULL),
  grid_list_parts = list(weights = list(1), nodes = list(1))
)

# Values that are valid but would only make a call long: orders of the rule or
# of a moment that are accepted and cost time in proportion to their size.
# Orders of 2^31 and beyond are refused (mgauss_hermite, univariatequadmom take
# an int) or wrap to negative orders (getExpect), which are cheap; 1e300 and
# 2^31 + 0.5 likewise. Nothing in the table is a large accepted order, so
# nothing is skipped unless listed here.
too_long <- list()

# The error message of a call, or "value" when it returns; warnings are
# muffled.
attempt <- function(name, args) {
  withCallingHandlers(
    tryCatch({
      call_routine(name, args)
      "value"
    }, error = conditionMessage),
    warning = function(w) invokeRestart("muffleWarning"))
}

# Every argument of every valid call with every bad value, and one extra
# argument to rcpparma_hello_world, which takes none.
planned <- sum(lengths(valid)) * length(bad) + 1L
calls <- 0L
errors <- 0L
skipped <- 0L
unexpected <- character()
tally <- function(label, outcome) {
  record(label, outcome)
  calls <<- calls + 1L
  if (!identical(outcome, "value")) errors <<- errors + 1L
}
for (name in names(valid)) {
  for (arg in names(valid[[name]])) {
    for (value_name in names(bad)) {
      label <- sprintf("%s(%s = <%s>)", name, arg, value_name)
      if (label %in% too_long) {
        skipped <- skipped + 1L
        next
      }
      args <- valid[[name]]
      args[arg] <- list(bad[[value_name]])
      note(label)
      tally(label, attempt(name, args))
    }
  }
}
# R refuses the extra argument before the call, so a value is unexpected.
label <- "rcpparma_hello_world(<extra>)"
note(label)
outcome <- attempt("rcpparma_hello_world", list(1))
tally(label, outcome)
if (identical(outcome, "value")) unexpected <- c(unexpected, label)

note("reference calls")
after <- lapply(names(valid), function(name) call_routine(name, valid[[name]]))
if (length(unexpected) > 0) cat("unexpected outcomes:", unexpected, sep = "\n  ")
cat(sprintf("planned=%d calls=%d errors=%d skipped=%d\n", planned, calls, errors, skipped))
cat(if (identical(after, reference)) "reference results unchanged\n"
    else "reference results changed\n")
