# fit_measures(), standardized_solution() and anova() of factor fits against
# lavaan, factanal() and independent maximisations.

holzinger <- function() lavaan::HolzingerSwineford1939[paste0("x", 1:9)]
one_factor_model <- "f =~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9"

# Our measure and lavaan's of the same name, with a tolerance each (SRMR
# follows the estimates, which agree to the optimisers' tolerances).
lavaan_names <- data.frame(
  ours = c("npar", "nobs", "loglik", "loglik_saturated", "aic", "bic", "chisq", "df",
           "pvalue", "chisq_baseline", "df_baseline", "cfi", "tli", "rmsea", "srmr"),
  theirs = c("npar", "ntotal", "logl", "unrestricted.logl", "aic", "bic", "chisq", "df",
             "pvalue", "baseline.chisq", "baseline.df", "cfi", "tli", "rmsea",
             "srmr_bentler_nomean"),
  tolerance = c(0, 0, 1e-8, 1e-8, 1e-8, 1e-8, 1e-6, 0, 1e-4, 1e-6, 0, 1e-6, 1e-6, 1e-6, 1e-4)
)

expect_lavaan_measures <- function(ours, theirs) {
  for (k in seq_len(nrow(lavaan_names))) {
    expect_equal(ours[[lavaan_names$ours[k]]], theirs[[lavaan_names$theirs[k]]],
                 tolerance = lavaan_names$tolerance[k], label = lavaan_names$ours[k])
  }
}

test_that("without censoring the measures are lavaan's maximum likelihood ones", {
  skip_if_not_installed("lavaan")
  data <- holzinger()
  fit <- factor_fit(data)
  reference <- lavaan::cfa(one_factor_model, data, meanstructure = TRUE, std.lv = TRUE)
  measures <- fit_measures(fit)
  expect_s3_class(measures, "fit_measures")
  expect_lavaan_measures(measures, lavaan::fitMeasures(reference))
  expect_identical(attr(measures, "notes"), NULL)
  expect_output(print(measures), "chisq", fixed = TRUE)

  # missing values: the saturated model by EM, as lavaan's full information
  set.seed(3)
  holes <- replace(as.matrix(data), cbind(sample(301, 40, TRUE), sample(9, 40, TRUE)), NA)
  with_holes <- lavaan::cfa(one_factor_model, as.data.frame(holes), missing = "ml",
                            std.lv = TRUE)
  expect_lavaan_measures(fit_measures(factor_fit(holes)), lavaan::fitMeasures(with_holes))
})

test_that("standardised loadings are lavaan's std.all with their delta-method errors", {
  skip_if_not_installed("lavaan")
  data <- holzinger()
  fit <- factor_fit(data)
  reference <- lavaan::standardizedSolution(
    lavaan::cfa(one_factor_model, data, std.lv = TRUE, information = "observed"))
  reference <- reference[reference$op == "=~", ]
  solution <- standardized_solution(fit)
  expect_s3_class(solution, "standardized_solution")
  expect_identical(solution$item, reference$rhs)
  expect_identical(solution$factor, rep("F1", 9))
  expect_equal(solution$loading, reference$est.std, tolerance = 1e-6)
  expect_equal(solution$se, reference$se, tolerance = 1e-3)
  expect_equal(solution$z, solution$loading / solution$se)
  communalities <- attr(solution, "communalities")
  expect_equal(communalities$communality, reference$est.std^2, tolerance = 1e-6)
  expect_equal(communalities$uniqueness, 1 - reference$est.std^2, tolerance = 1e-6)
  expect_output(print(summary(fit, standardized = TRUE)), "Communalities and uniquenesses",
                fixed = TRUE)
})

test_that("standardised loadings and communalities of two factors are factanal()'s", {
  set.seed(11)
  N <- 300
  L <- rbind(c(9, 0), c(7, 4), c(8, -3), c(3, 8), c(6, 5), c(5, 2))
  y <- matrix(rnorm(2 * N), N) %*% t(L) + matrix(rnorm(6 * N, sd = 5), N)
  solution <- standardized_solution(factor_fit(y, factors = 2))
  reference <- factanal(y, factors = 2, rotation = "none")
  # one row per free loading: the first coordinate loads on the first factor only
  expect_identical(nrow(solution), 11L)
  expect_equal(attr(solution, "communalities")$uniqueness, unname(reference$uniquenesses),
               tolerance = 1e-4)
  standardised <- matrix(0, 6, 2)
  standardised[cbind(match(solution$item, paste0("y", 1:6)),
                     match(solution$factor, c("F1", "F2")))] <- solution$loading
  expect_equal(tcrossprod(standardised), tcrossprod(unclass(reference$loadings)),
               tolerance = 1e-4, ignore_attr = TRUE)
})

test_that("with censoring the baseline is fitted exactly and the saturated measures are NA", {
  set.seed(5)
  N <- 150
  y <- outer(rnorm(N), c(0.9, 0.7, 0.8, 0.6)) + matrix(rnorm(4 * N, sd = 0.6), N)
  lower <- ifelse(y > 0, y, -Inf)
  upper <- pmax(y, 0)
  measures <- fit_measures(factor_fit(lower, upper, se = "opg"))
  # each coordinate a censored normal, maximised through factor_loglik()
  baseline <- sum(vapply(1:4, function(i) {
    loglik <- function(theta) {
      sum(factor_loglik(lower[, i, drop = FALSE], upper[, i, drop = FALSE], theta[1],
                        exp(theta[2]), matrix(0)))
    }
    optim(c(0, 0), loglik, control = list(fnscale = -1, reltol = 1e-14))$value
  }, numeric(1)))
  expect_equal(measures[["loglik_baseline"]], baseline, tolerance = 1e-8)
  expect_identical(measures[["npar_baseline"]], 8)
  missing <- c("loglik_saturated", "chisq", "pvalue", "chisq_baseline", "pvalue_baseline",
               "cfi", "tli", "rmsea", "srmr")
  expect_setequal(names(measures)[is.na(measures)], missing)
  expect_identical(measures[["df"]], 2)
  expect_output(print(measures), "Note: The saturated model of censored data is not fitted",
                fixed = TRUE)
})

test_that("anova() tests nested fits of the same data", {
  set.seed(2)
  y <- matrix(rnorm(600), 300) %*% t(cbind(c(0.8, 0.7, 0.6, 0, 0, 0.3),
                                           c(0, 0, 0.2, 0.8, 0.7, 0.6))) +
    matrix(rnorm(1800, sd = 0.5), 300)
  one <- factor_fit(y, se = "opg")
  two <- factor_fit(y, factors = 2, se = "opg")
  table <- anova(two, one)
  expect_s3_class(table, "anova")
  expect_identical(rownames(table), c("one", "two"))
  expect_identical(table$npar, c(18, 23))
  expect_equal(table$Chisq[2], 2 * (two$loglik - one$loglik))
  # the difference of their tests against the saturated model
  expect_equal(table$Chisq[2], fit_measures(one)[["chisq"]] - fit_measures(two)[["chisq"]])
  expect_equal(table$`Pr(>Chisq)`[2], pchisq(table$Chisq[2], 5, lower.tail = FALSE))
  expect_equal(table$AIC, c(AIC(one), AIC(two)))
  expect_equal(table$BIC, c(BIC(one), BIC(two)))
  expect_output(print(table), "Likelihood-ratio tests of nested factor models", fixed = TRUE)
  expect_identical(rownames(do.call(anova, list(one, two))), c("fit 1", "fit 2"))

  expect_error(anova(one), "`anova()` needs at least two fits of factor_fit() to compare.",
               fixed = TRUE)
  expect_error(anova(one, factor_fit(y[-1, ], se = "opg")),
               "The fits must be to the same data: fit 2 has other `lower` or `upper` values than fit 1.",
               fixed = TRUE)
  expect_error(anova(one, lm(y[, 1] ~ 1)), "Argument 2 of `anova()` must be a fit of factor_fit().",
               fixed = TRUE)
  expect_error(fit_measures(lm(y[, 1] ~ 1)), "`fit` must be a fit of factor_fit().", fixed = TRUE)
})
