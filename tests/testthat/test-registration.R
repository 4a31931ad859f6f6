test_that("the routine table lists the nine routines first, in order, dynamic lookup off", {
  routines <- getDLLRegisteredRoutines("quadmom")$.Call[1:9]
  expect_identical(
    names(routines),
    paste0("_quadmom_", c("mgauss_hermite", "univariatequadmom", "getprobab", "getExpect",
                          "getMeanVar", "rcpparma_hello_world", "rcpparma_outerproduct",
                          "rcpparma_innerproduct", "rcpparma_bothproducts"))
  )
  expect_identical(unname(vapply(routines, `[[`, integer(1), "numParameters")),
                   c(4L, 5L, 6L, 10L, 9L, 0L, 1L, 1L, 1L))
  dll <- getLoadedDLLs()[["quadmom"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})
