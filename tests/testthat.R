library(testthat)
library(quadmom)

test_check("quadmom")
