# The solution of a factor fit on the scale of correlations: standardised
# loadings, communalities and uniquenesses, with standard errors by the
# delta method.

#' Standardised solution of a factor model
#'
#' The loadings of a fit of [factor_fit()] on the scale where every
#' coordinate and every factor has variance 1 (lavaan's `std.all`), with the
#' communality and the uniqueness of each coordinate.
#'
#' Coordinate \eqn{i} has the variance
#' \eqn{v_i = (L \Phi L')_{ii} + sd_i^2}; its standardised loading on factor
#' \eqn{k} is \eqn{L_{ik} / \sqrt{v_i}}, its communality
#' \eqn{(L \Phi L')_{ii} / v_i} and its uniqueness \eqn{sd_i^2 / v_i}, one
#' minus the communality. With correlated factors the standardised loadings
#' are the pattern coefficients; the factor correlations are already
#' standardised.
#'
#' The standard errors come from [vcov()] by the delta method, with the
#' derivatives of the standardised quantities in the estimated parameters
#' by central differences. A loading that the model fixes (absent from
#' [coef()]) is a constant; a loading fixed at 0 has no row.
#'
#' @param fit A `"quadmom_fit"` object, the result of [factor_fit()].
#' @return A data frame of class `"standardized_solution"`, one row per
#'   loading: `item`, `factor`, `loading` (standardised), `se`, `z` and `p`
#'   (of the hypothesis that the loading is 0). Its attribute
#'   `"communalities"` is a data frame with one row per coordinate: `item`,
#'   `communality`, `uniqueness` and `se` (the standard error of either).
#' @family likelihood
#' @export
#' @examples
#' set.seed(1)
#' f <- rnorm(300)
#' y <- outer(f, c(8, 6, 7, 9)) + matrix(rnorm(1200, sd = 5), 300)
#' fit <- factor_fit(ifelse(y > 0, y, -Inf), pmax(y, 0))
#' standardized_solution(fit)
standardized_solution <- function(fit) {
  check_fit(fit, "fit")
  p <- fit$parameters
  estimate <- fit$coefficients
  used <- model_coefficients(p, names(estimate))
  at <- estimate[used]
  values <- standardised_values(p, at)
  jacobian <- difference_jacobian(function(x) standardised_values(p, x), at)
  cov <- jacobian %*% fit$vcov[used, used, drop = FALSE] %*% t(jacobian)
  se <- sqrt(pmax(diag(cov), 0))
  n <- nrow(p$loadings)
  q <- ncol(p$loadings)
  shown <- which(p$loadings != 0 | is_free_loading(p, names(estimate)))
  loadings <- data.frame(item = rownames(p$loadings)[row(p$loadings)[shown]],
                         factor = colnames(p$loadings)[col(p$loadings)[shown]],
                         loading = values[shown], se = se[shown], stringsAsFactors = FALSE)
  loadings$z <- loadings$loading / loadings$se
  loadings$p <- 2 * stats::pnorm(-abs(loadings$z))
  communality <- n * q + seq_len(n)
  communalities <- data.frame(item = rownames(p$loadings), communality = values[communality],
                              uniqueness = 1 - values[communality], se = se[communality],
                              stringsAsFactors = FALSE)
  structure(loadings, communalities = communalities,
            class = c("standardized_solution", "data.frame"))
}

#' @rdname standardized_solution
#' @param x A `"standardized_solution"` object.
#' @param digits Significant digits to show.
#' @param ... Ignored.
#' @export
print.standardized_solution <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Standardised loadings (standard errors by the delta method):\n")
  table <- as.matrix(data.frame(x)[, c("loading", "se", "z", "p")])
  colnames(table) <- c("Std. loading", "Std. Error", "z value", "Pr(>|z|)")
  rownames(table) <- paste(x$item, x$factor, sep = ":")
  stats::printCoefmat(table, digits = digits)
  cat("\nCommunalities and uniquenesses:\n")
  communalities <- attr(x, "communalities")
  table <- as.matrix(communalities[, c("communality", "uniqueness", "se")])
  colnames(table) <- c("Communality", "Uniqueness", "Std. Error")
  rownames(table) <- communalities$item
  print(table, digits = digits)
  invisible(x)
}

# Which coefficients the standardised solution depends on: the loadings,
# standard deviations and factor correlations among `names`.
model_coefficients <- function(p, names) {
  names[names %in% c(loading_names(p), sprintf("sd:%s", names(p$sd)),
                     correlation_names(p))]
}

loading_names <- function(p) {
  sprintf("loading:%s:%s", rownames(p$loadings)[row(p$loadings)],
          colnames(p$loadings)[col(p$loadings)])
}

is_free_loading <- function(p, names) {
  matrix(loading_names(p) %in% names, nrow(p$loadings))
}

# "cor:<a>:<b>" for every pair of factors, either way round, in the order
# of the pairs in `pair_index`.
correlation_names <- function(p) {
  factors <- colnames(p$loadings)
  pairs <- pair_index(length(factors))
  c(sprintf("cor:%s:%s", factors[pairs[, 1]], factors[pairs[, 2]]),
    sprintf("cor:%s:%s", factors[pairs[, 2]], factors[pairs[, 1]]))
}

pair_index <- function(q) which(lower.tri(diag(q)), arr.ind = TRUE)

# The model of the reported solution `p` with the coefficients `x` (named
# as in coef()) in place of its own.
with_coefficients <- function(p, x) {
  loadings <- p$loadings
  free <- match(loading_names(p), names(x))
  loadings[!is.na(free)] <- x[free[!is.na(free)]]
  sd <- p$sd
  at <- match(sprintf("sd:%s", names(sd)), names(x))
  sd[!is.na(at)] <- x[at[!is.na(at)]]
  cor <- p$cor
  pairs <- pair_index(ncol(loadings))
  at <- match(correlation_names(p), names(x))
  at <- ifelse(is.na(at[seq_len(nrow(pairs))]), at[-seq_len(nrow(pairs))],
               at[seq_len(nrow(pairs))])
  cor[pairs[!is.na(at), , drop = FALSE]] <- x[at[!is.na(at)]]
  cor[pairs[!is.na(at), 2:1, drop = FALSE]] <- x[at[!is.na(at)]]
  list(loadings = loadings, sd = sd, cor = cor)
}

# The standardised loadings (column-major) followed by the communalities.
standardised_values <- function(p, x) {
  model <- with_coefficients(p, x)
  common <- rowSums((model$loadings %*% model$cor) * model$loadings)
  variance <- common + model$sd^2
  c(as.vector(model$loadings / sqrt(variance)), common / variance)
}

# The derivatives of f at x by central differences, one column per element
# of x.
difference_jacobian <- function(f, x) {
  steps <- 1e-6 * pmax(abs(x), 1)
  columns <- lapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, steps[k])
    (f(x + e) - f(x - e)) / (2 * steps[k])
  })
  matrix(unlist(columns), ncol = length(x))
}
