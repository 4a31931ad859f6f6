# Confirmatory patterns of loadings: the model syntax, pattern matrices, the
# identification checks, and the three-factor model of Holzinger and
# Swineford against lavaan.

# The pattern that `model` reads as, for coordinates a to e.
read_model <- function(model) quadmom:::model_pattern(model, letters[1:5])

test_that("a model string reads as the pattern of its loadings", {
  cases <- list(
    list(model = "f =~ a + b + c",
         pattern = cbind(f = c(NA, NA, NA, 0, 0))),
    list(model = "f =~ a + b\ng =~ c + d + e  # a comment",
         pattern = cbind(f = c(NA, NA, 0, 0, 0), g = c(0, 0, NA, NA, NA))),
    list(model = "f =~ 1*a + NA*b + c; g =~ -0.5 * c + d;\n\n f =~ e",
         pattern = cbind(f = c(1, NA, NA, 0, NA), g = c(0, 0, -0.5, NA, 0))),
    list(model = "visual.1 =~ 2e-1*a+b",
         pattern = cbind(visual.1 = c(0.2, NA, 0, 0, 0)))
  )
  for (case in cases) {
    pattern <- case$pattern
    rownames(pattern) <- letters[1:5]
    expect_identical(read_model(case$model), pattern, label = case$model)
  }
})

test_that("a pattern that cannot be read or cannot identify the model is refused", {
  y <- matrix(rnorm(60), 10, dimnames = list(NULL, letters[1:6]))
  cases <- list(
    list("f ~ a + b + c",
         "`loadings` must be made of statements such as \"f1 =~ a + b + c\", not \"f ~ a + b + c\"."),
    list("f =~ a + 2**b",
         "`loadings` has a term it cannot read, \"2**b\", in \"f =~ a + 2**b\": write an item, or a number or NA times an item."),
    list(" ; # nothing", "`loadings` must define at least one factor, as in \"f1 =~ a + b + c\"."),
    list("f =~ a + b + x + z", "`loadings` names items that are not among the coordinates: x, z."),
    list("f =~ a + b + c; f =~ b", "`loadings` names b twice for factor f."),
    list("f =~ 1*a + 0.5*b + 0.5*c",
         "`loadings` must leave each factor at least one free loading (NA): f has none."),
    list(matrix(NA, 5, 1),
         "`loadings` must be a model string such as \"f1 =~ a + b + c\" or a matrix of 6 rows, one per coordinate, and one column per factor: NA for a free loading, a number for a fixed one."),
    list(matrix(c(NA, NA, NA, Inf, 0, 0), 6, 1),
         "`loadings` must hold NA for a free loading or a finite number for a fixed one."),
    list(matrix(NA, 6, 1, dimnames = list(letters[2:7], NULL)),
         "The row names of `loadings` must be the names of the coordinates."),
    # 6 coordinates have 21 variances and covariances
    list(matrix(NA, 6, 4),
         "`loadings` does not identify the model: it has 30 loadings, standard deviations and factor correlations, more than the 21 variances and covariances of 6 coordinates."),
    # a factor of two coordinates alone
    list("f =~ a + b + c; g =~ d + e",
         "`loadings` does not identify the model: different loadings, standard deviations and factor correlations give the same covariance matrix (a factor may have too few coordinates, or two factors load on the same ones)."),
    # two factors free on the same coordinates can be rotated into each other
    list(matrix(NA, 6, 2),
         "`loadings` does not identify the model: different loadings, standard deviations and factor correlations give the same covariance matrix (a factor may have too few coordinates, or two factors load on the same ones).")
  )
  for (case in cases) {
    expect_error(factor_fit(y, loadings = case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(factor_fit(y, factors = 3, loadings = "f =~ a + b + c"),
               "`factors` must be 1, the number of factors of `loadings`, or be left out.",
               fixed = TRUE)
})

test_that("the three-factor model of Holzinger and Swineford is lavaan's", {
  skip_if_not_installed("lavaan")
  data("HolzingerSwineford1939", package = "lavaan", envir = environment())
  items <- paste0("x", 1:9)
  y <- as.matrix(HolzingerSwineford1939[, items])
  model <- "visual =~ x1 + x2 + x3
            textual =~ x4 + x5 + x6; speed =~ x7 + x8 + x9"
  fit <- factor_fit(y, loadings = model, oblique = TRUE, control = list(reltol = 1e-14))
  reference <- lavaan::cfa(model, HolzingerSwineford1939, std.lv = TRUE, meanstructure = TRUE,
                           information = "observed")
  expect_equal(fit$loglik, as.numeric(lavaan::logLik(reference)), tolerance = 1e-5)
  estimates <- lavaan::parameterEstimates(reference)
  loading <- estimates[estimates$op == "=~", ]
  expect_equal(unname(coef(fit)[sprintf("loading:%s:%s", loading$rhs, loading$lhs)]),
               loading$est, tolerance = 1e-5)
  variance <- estimates[estimates$op == "~~" & estimates$lhs %in% items, ]
  expect_equal(unname(coef(fit)[sprintf("sd:%s", variance$lhs)]^2), variance$est,
               tolerance = 1e-5)
  cor <- estimates[estimates$op == "~~" & estimates$lhs != estimates$rhs &
                     !(estimates$lhs %in% items), ]
  expect_equal(unname(fit$parameters$cor[cbind(cor$lhs, cor$rhs)]), cor$est, tolerance = 1e-5)
  expect_equal(unname(coef(fit)[sprintf("mean:%s", items)]), unname(colMeans(y)),
               tolerance = 1e-6)
  # with the observed information, the standard errors are lavaan's too
  se <- sqrt(diag(vcov(fit)))[sprintf("loading:%s:%s", loading$rhs, loading$lhs)]
  expect_equal(unname(se), loading$se, tolerance = 1e-4)
  # loadings outside the pattern stay at 0, and print says the fit is confirmatory
  expect_identical(fit$parameters$loadings["x1", c("textual", "speed")],
                   c(textual = 0, speed = 0))
  expect_output(print(fit), "confirmatory pattern", fixed = TRUE)
})

test_that("a fixed loading stays at its value and a matrix pattern is the model string", {
  set.seed(21)
  N <- 300
  f <- rnorm(N)
  y <- outer(f, c(0.8, 0.7, 0.6, 0.5)) + matrix(rnorm(4 * N, sd = 0.6), N)
  colnames(y) <- c("a", "b", "c", "d")
  by_string <- factor_fit(y, loadings = "g =~ 0.8*a + b + c + d")
  by_matrix <- factor_fit(y, loadings = cbind(g = c(0.8, NA, NA, NA)))
  expect_identical(names(coef(by_string)),
                   c(paste0("mean:", letters[1:4]), paste0("loading:", c("b", "c", "d"), ":g"),
                     paste0("sd:", letters[1:4])))
  expect_identical(by_string$parameters$loadings[["a", "g"]], 0.8)
  expect_equal(coef(by_string), coef(by_matrix), tolerance = 1e-6)
  # the free loadings, given the fixed one, are those of the maximum of the
  # likelihood of the normal model with that loading
  sigma <- function(x) tcrossprod(c(0.8, x[1:3])) + diag(x[4:7]^2)
  loglik <- function(x) sum(mvtnorm::dmvnorm(y, colMeans(y), sigma(x), log = TRUE))
  skip_if_not_installed("mvtnorm")
  x <- unname(coef(by_string)[5:11])
  expect_equal(loglik(x), by_string$loglik, tolerance = 1e-8)
  reference <- optim(x + 0.05, loglik, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
  expect_equal(x, reference$par, tolerance = 1e-4)
})
