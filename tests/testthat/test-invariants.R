# What every result must satisfy, on a few hundred random models of
# helper-invariants.R; `make fuzz` runs thousands. A failure names the broken
# invariants and the call that breaks them.
test_that("results of random models keep their invariants", {
  # the invariants hold whatever the budget; a small one keeps the sharpest
  # models cheap
  old <- options(quadmom.max_evaluations = 2e4)
  on.exit(options(old))
  # and cases that `make fuzz` once found broken: rows whose nested rules
  # underflowed against their reference (an estimate of 0 / 0)
  for (seed in c(seq_len(250), 334, 851, 1366)) {
    case <- random_case(seed)
    broken <- judge_case(case)$broken
    expect(length(broken) == 0,
           sprintf("%s:\n%s", paste(broken, collapse = "; "), reproducer(case)))
  }
})

test_that("results of random models over three to six factors keep their invariants", {
  # the sparse grids' signed sums, with scores; a small budget keeps them cheap
  old <- options(quadmom.max_evaluations = 2e4)
  on.exit(options(old))
  for (seed in seq_len(30)) {
    case <- random_case(seed, factors = 3:6)
    broken <- judge_case(case)$broken
    expect(length(broken) == 0,
           sprintf("%s:\n%s", paste(broken, collapse = "; "), reproducer(case)))
  }
})

test_that("drawing a random case leaves the caller's random numbers alone", {
  after_case <- with_seed(42, {
    random_case(1)
    stats::runif(3)
  })
  expect_identical(after_case, with_seed(42, stats::runif(3)))
})
