test_that("every routine returns or raises an R error for each bad argument", {
  progress <- tempfile("sweep-progress")
  on.exit(unlink(progress))
  child <- run_child(test_path("scripts", "bad-input-sweep.R"), progress)
  last_call <- if (file.exists(progress)) tail(readLines(progress), 1) else "<none>"
  expect(child$status == 0,
         sprintf("the sweep ended with status %d during %s:\n%s", child$status, last_call,
                 paste(tail(child$output, 30), collapse = "\n")))
  expect_identical(sanitizer_reports(child$output), character())
  expect_false(any(grepl("unexpected outcomes", child$output, fixed = TRUE)))
  expect_true("reference results unchanged" %in% child$output)

  counts <- regmatches(child$output,
                       regexec("^planned=(\\d+) calls=(\\d+) errors=(\\d+) skipped=(\\d+)$",
                               child$output))
  counts <- as.integer(unlist(Filter(length, counts))[-1])
  expect_length(counts, 4)
  skip_if(length(counts) != 4, "the sweep gave no counts")
  names(counts) <- c("planned", "calls", "errors", "skipped")
  # The sweep plans one call per argument of its valid calls and bad value of
  # its table; every planned call is made.
  expect_gt(counts[["planned"]], 0L)
  expect_identical(counts[["calls"]], counts[["planned"]])
  expect_gt(counts[["errors"]], 0L)
  expect_identical(counts[["skipped"]], 0L)
  message(sprintf("bad-input sweep: %d calls, %d errors, %d values returned",
                  counts[["calls"]], counts[["errors"]], counts[["calls"]] - counts[["errors"]]))
})

test_that("bad arguments are refused with the conversion, size or routine's own message", {
  g <- mgauss_hermite(5, 0, matrix(1), 0)
  L <- matrix(0.5, 2, 1)
  lo <- c(0, 0)
  hi <- c(1, 1)
  # Each case: a call with one bad argument, and its exact error message.
  cases <- list(
    list(quote(mgauss_hermite(NULL, 0, matrix(1), 0)), not_single_value(0)),
    list(quote(mgauss_hermite("a", 0, matrix(1), 0)),
         not_compatible("character", "integer")),
    list(quote(mgauss_hermite(0, 0, matrix(1), 0)),
         messages$order),
    list(quote(mgauss_hermite(NA, 0, matrix(1), 0)),
         messages$order),
    list(quote(suppressWarnings(mgauss_hermite(2^31, 0, matrix(1), 0))),
         messages$order),
    list(quote(mgauss_hermite(3, 0, matrix(1, 50, 1), 0)), messages$sigma_not_square),
    list(quote(mgauss_hermite(3, c(0, 0), matrix(1), 0)),
         messages$mu_sigma_dimensions),
    list(quote(mgauss_hermite(3, 0, array(1, c(1, 1, 1)), 0)), messages$not_a_matrix),
    list(quote(mgauss_hermite(3, 0, matrix(Inf), 0)), messages$sigma_not_finite),
    list(quote(mgauss_hermite(3, numeric(0), matrix(numeric(0), 0, 0), 0)),
         messages$col_out_of_bounds),
    list(quote(univariatequadmom(1, 0, 1, 1, 1)), messages$zero_probability),
    list(quote(univariatequadmom(1, list(1, 2), 0, 1, 1)),
         not_single_value(2)),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = g$weights))),
         missing_element("nodes")),
    list(quote(getprobab(lo, hi, lo, hi, L, list(nodes = g$nodes))),
         missing_element("weights")),
    list(quote(getprobab(lo, hi, lo, hi, L, unname(g))), messages$without_names),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = g$weights, nodes = c(g$nodes)))),
         messages$not_a_matrix),
    list(quote(getprobab(lo, 1, lo, hi, L, g)), messages$element_out_of_bounds),
    list(quote(getprobab(lo, hi, lo, hi, matrix(1, 1, 1), g)),
         messages$row_out_of_bounds),
    list(quote(getprobab(lo, hi, lo, hi, matrix(1, 2, 2), g)),
         incompatible_product("1x2", "1x1")),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = rep(0.1, 50), nodes = g$nodes))),
         messages$row_out_of_bounds),
    list(quote(getprobab(quote(x), hi, lo, hi, L, g)),
         not_compatible("symbol", "double")),
    list(quote(getExpect(c(-1, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         messages$powers),
    list(quote(getExpect(c(2^32, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         messages$powers),
    list(quote(getExpect(c(NaN, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         messages$powers),
    list(quote(getExpect(1, lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         messages$element_out_of_bounds),
    list(quote(getExpect(c(1, 1), lo, hi, lo, hi, NULL, L, matrix(0), g$weights, g$nodes)),
         not_single_value(0)),
    list(quote(getExpect(c(1, 1), lo, hi, lo, hi, 0.5, L, "a", g$weights, g$nodes)),
         messages$not_a_matrix),
    list(quote(getMeanVar(lo, hi, lo, hi, 0.5, L, matrix(0), g$weights,
                          g$nodes[1:2, , drop = FALSE])),
         messages$row_out_of_bounds),
    list(quote(getMeanVar(lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, data.frame(a = 1:5))),
         messages$not_a_matrix),
    list(quote(rcpparma_outerproduct("a")),
         not_compatible("character", "double")),
    list(quote(rcpparma_innerproduct(list(1))),
         not_compatible("list", "double")),
    list(quote(rcpparma_bothproducts(NULL)),
         not_compatible("NULL", "double"))
  )
  for (case in cases) {
    message <- tryCatch({
      eval(case[[1]])
      "<no error>"
    }, error = conditionMessage)
    expect_identical(message, case[[2]],
                     label = paste(deparse(case[[1]], width.cutoff = 500L), collapse = " "))
  }
})
