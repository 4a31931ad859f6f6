# The integrator's header, compiled into a function of another "package" as
# LinkingTo: quadmom gives it.
test_that("the header integrates an observation as factor_loglik() does", {
  skip_if(!nzchar(Sys.which("g++")) && !nzchar(Sys.which("clang++")), "no C++ compiler")
  skip_if_not_installed("RcppArmadillo")
  env <- new.env()
  Rcpp::sourceCpp(test_path("cpp", "header_integral.cpp"), env = env, verbose = FALSE)

  models <- list(
    smooth = list(lower = c(-Inf, 0.2, -1), upper = c(0.5, Inf, 1), mu = c(0, 0.1, -0.2),
                  sd = c(0.8, 0.6, 1), loadings = matrix(c(0.6, 0.5, 0.7, 0.2, -0.4, 0.3), 3)),
    sharp = list(lower = c(1.5, 1.5, 1.5), upper = c(Inf, Inf, Inf), mu = c(0, 0.3, -0.2),
                 sd = c(0.03, 0.03, 0.03), loadings = matrix(1, 3))
  )
  for (name in names(models)) {
    m <- models[[name]]
    ours <- with(m, env$header_loglik(lower, upper, mu, sd, loadings, 1e-10))
    ll <- with(m, factor_loglik(lower, upper, mu, sd, loadings, score = TRUE, tol = 1e-10))
    expect_equal(ours$log_prob, c(ll), tolerance = 1e-9, label = name)
    expect_equal(ours$d_mu, attr(ll, "score")$mu[1, ], tolerance = 1e-8, label = name)
    expect_lte(ours$error, 1e-10)
  }
  expect_identical(ours$method, "adaptive Gauss-Kronrod")

  # the header's own rule agrees with fastGHQuad's, which R's functions use
  for (n in c(1, 2, 7, 20, 100)) {
    rule <- env$header_rule(n)
    reference <- fastGHQuad::gaussHermiteData(n)
    expect_equal(rule$nodes, sort(reference$x * sqrt(2)), tolerance = 1e-13)
    expect_equal(rule$weights, (reference$w / sqrt(pi))[order(reference$x)],
                 tolerance = 1e-12)
  }
})
