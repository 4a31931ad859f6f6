test_that("no export leaves a random seed behind in a fresh session", {
  child <- run_child(test_path("scripts", "no-random-seed.R"))
  expect_identical(child$status, 0L)
  expect_true("random seed: FALSE " %in% child$output,
              label = paste(child$output, collapse = "\n"))
})

test_that("future.apply runs the package's functions without a random-number warning", {
  skip_if_not_installed("future.apply")
  future::plan("sequential")
  # future warns when the seed appears or changes; start from none, as a fresh
  # session does
  seed <- globalenv()[[".Random.seed"]]
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  on.exit(if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv()))
  results <- expect_no_warning(future.apply::future_lapply(c(-1, 0, 1), function(lower) {
    truncated_moments(lower, Inf, c(0, 0.3, -0.2), 0.8, matrix(0.6, 3, 1))$prob
  }))
  expect_length(results, 3)
})
