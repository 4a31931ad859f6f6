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

  counts <- regmatches(child$output, regexec("^calls=(\\d+) errors=(\\d+) skipped=(\\d+)$",
                                             child$output))
  counts <- as.integer(unlist(Filter(length, counts))[-1])
  expect_length(counts, 3)
  skip_if(length(counts) != 3, "the sweep gave no counts")
  # 37 arguments over the nine routines, 56 bad values each, plus one extra
  # argument to rcpparma_hello_world.
  expect_identical(counts[1], 37L * 56L + 1L)
  expect_gt(counts[2], 0L)
  expect_identical(counts[3], 0L)
  message(sprintf("bad-input sweep: %d calls, %d errors, %d values returned",
                  counts[1], counts[2], counts[1] - counts[2]))
})

test_that("bad arguments are refused with the conversion, size or routine's own message", {
  g <- mgauss_hermite(5, 0, matrix(1), 0)
  L <- matrix(0.5, 2, 1)
  lo <- c(0, 0)
  hi <- c(1, 1)
  # Each case: a call with one bad argument, and its exact error message.
  cases <- list(
    list(quote(mgauss_hermite(NULL, 0, matrix(1), 0)), "Expecting a single value: [extent=0]."),
    list(quote(mgauss_hermite("a", 0, matrix(1), 0)),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(mgauss_hermite(0, 0, matrix(1), 0)),
         "The order `n` must be a whole number of at least 1."),
    list(quote(mgauss_hermite(NA, 0, matrix(1), 0)),
         "The order `n` must be a whole number of at least 1."),
    list(quote(suppressWarnings(mgauss_hermite(2^31, 0, matrix(1), 0))),
         "The order `n` must be a whole number of at least 1."),
    list(quote(mgauss_hermite(3, 0, matrix(1, 50, 1), 0)), "Sigma is not a square matrix."),
    list(quote(mgauss_hermite(3, c(0, 0), matrix(1), 0)),
         "mu and Sigma have nonconformable dimensions"),
    list(quote(mgauss_hermite(3, 0, array(1, c(1, 1, 1)), 0)), "Not a matrix."),
    list(quote(mgauss_hermite(3, 0, matrix(Inf), 0)), "infinite or missing values in 'x'"),
    list(quote(mgauss_hermite(3, numeric(0), matrix(numeric(0), 0, 0), 0)),
         "Mat::col(): index out of bounds"),
    list(quote(univariatequadmom(1, 0, 1, 1, 1)), "The interval has zero probabiliaty"),
    list(quote(univariatequadmom(1, list(1, 2), 0, 1, 1)),
         "Expecting a single value: [extent=2]."),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = g$weights))),
         "Index out of bounds: [index='nodes']."),
    list(quote(getprobab(lo, hi, lo, hi, L, list(nodes = g$nodes))),
         "Index out of bounds: [index='weights']."),
    list(quote(getprobab(lo, hi, lo, hi, L, unname(g))), "Object was created without names."),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = g$weights, nodes = c(g$nodes)))),
         "Not a matrix."),
    list(quote(getprobab(lo, 1, lo, hi, L, g)), "Mat::operator(): index out of bounds"),
    list(quote(getprobab(lo, hi, lo, hi, matrix(1, 1, 1), g)),
         "Mat::row(): index out of bounds"),
    list(quote(getprobab(lo, hi, lo, hi, matrix(1, 2, 2), g)),
         "matrix multiplication: incompatible matrix dimensions: 1x2 and 1x1"),
    list(quote(getprobab(lo, hi, lo, hi, L, list(weights = rep(0.1, 50), nodes = g$nodes))),
         "Mat::row(): index out of bounds"),
    list(quote(getprobab(quote(x), hi, lo, hi, L, g)),
         "Not compatible with requested type: [type=symbol; target=double]."),
    list(quote(getExpect(c(-1, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         "`powers` must hold whole numbers from 0 to 4294967295."),
    list(quote(getExpect(c(2^32, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         "`powers` must hold whole numbers from 0 to 4294967295."),
    list(quote(getExpect(c(NaN, 0), lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         "`powers` must hold whole numbers from 0 to 4294967295."),
    list(quote(getExpect(1, lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, g$nodes)),
         "Mat::operator(): index out of bounds"),
    list(quote(getExpect(c(1, 1), lo, hi, lo, hi, NULL, L, matrix(0), g$weights, g$nodes)),
         "Expecting a single value: [extent=0]."),
    list(quote(getExpect(c(1, 1), lo, hi, lo, hi, 0.5, L, "a", g$weights, g$nodes)),
         "Not a matrix."),
    list(quote(getMeanVar(lo, hi, lo, hi, 0.5, L, matrix(0), g$weights,
                          g$nodes[1:2, , drop = FALSE])),
         "Mat::row(): index out of bounds"),
    list(quote(getMeanVar(lo, hi, lo, hi, 0.5, L, matrix(0), g$weights, data.frame(a = 1:5))),
         "Not a matrix."),
    list(quote(rcpparma_outerproduct("a")),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(rcpparma_innerproduct(list(1))),
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(rcpparma_bothproducts(NULL)),
         "Not compatible with requested type: [type=NULL; target=double].")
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
