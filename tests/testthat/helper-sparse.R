# A mode-centred tensor Gauss-Hermite rule over the standardised factors,
# written apart from the package: the mode by optim(), the curvature by
# optimHess(), the rule from fastGHQuad and a Cholesky root for the scale.
# Returns log P and the truncated mean and covariance of the coordinates of
# a model with f ~ N(0, I).
mode_centred_tensor <- function(model, order) {
  q <- ncol(model$loadings)
  pieces <- function(z) with(model, conditional_pieces(z, lower, upper, mu, sd, loadings))
  log_integrand <- function(z) pieces(matrix(z))$log_p - sum(z^2) / 2
  mode <- optim(rep(0, q), log_integrand, method = "BFGS",
                control = list(fnscale = -1, reltol = 1e-14, maxit = 500))$par
  root <- t(chol(solve(-optimHess(mode, log_integrand))))
  rule <- fastGHQuad::gaussHermiteData(order)
  index <- as.matrix(expand.grid(rep(list(seq_len(order)), q)))
  x <- matrix(rule$x[index] * sqrt(2), ncol = q)
  z <- mode + root %*% t(x)
  log_w <- rowSums(matrix(log(rule$w[index] / sqrt(pi)), ncol = q)) + sum(log(diag(root))) -
    colSums(z^2) / 2 + rowSums(x^2) / 2
  at <- pieces(z)
  terms <- log_w + at$log_p
  top <- max(terms)
  posterior <- exp(terms - top)
  log_prob <- top + log(sum(posterior))
  posterior <- posterior / sum(posterior)
  mean <- drop(at$mean %*% posterior)
  second <- at$mean %*% (posterior * t(at$mean)) + diag(drop(at$var %*% posterior), nrow(at$var))
  list(log_prob = log_prob, mean = mean, cov = second - tcrossprod(mean))
}

# n coordinates over q factors with different loadings (a fifth of them
# negative), sd / loading between `ratio[1]` and `ratio[2]`, and every kind of
# bound.
mixed_factor_model <- function(q, n = 8, ratio = c(0.5, 1)) {
  k <- seq_len(n * q)
  loadings <- matrix((0.3 + 0.7 * abs(sin(1.7 * k))) * ifelse(k %% 5 == 2, -1, 1), n, q)
  list(lower = rep_len(c(-Inf, -0.5, 0.2, -Inf, -1, 0, -0.3, -Inf), n),
       upper = rep_len(c(0.8, Inf, 1.5, 0.3, 1, Inf, 2, 1), n),
       mu = 0.3 * sin(2.3 * seq_len(n)),
       sd = sqrt(rowSums(loadings^2)) * seq(ratio[1], ratio[2], length.out = n),
       loadings = loadings)
}

# The largest errors of a result against a reference, relative to the
# probability and in truncated standard deviations.
relative_errors <- function(fit, ref) {
  scale <- sqrt(diag(ref$cov))
  c(prob = abs(expm1(fit$log_prob - ref$log_prob)),
    mean = max(abs(fit$mean - ref$mean) / scale),
    cov = max(abs(fit$cov - ref$cov) / outer(scale, scale)))
}

# The largest estimated error of a result in the same units.
relative_estimate <- function(fit) {
  scale <- sqrt(diag(fit$cov))
  max(fit$error$prob / fit$prob, fit$error$mean / scale,
      fit$error$cov / outer(scale, scale))
}

# The true error in the same units, against a reference with log_prob, mean
# and cov.
relative_error <- function(fit, reference) {
  scale <- sqrt(diag(reference$cov))
  max(abs(expm1(fit$log_prob - reference$log_prob)), abs(fit$mean - reference$mean) / scale,
      abs(fit$cov - reference$cov) / outer(scale, scale))
}
