# The second derivatives of a factor fit's log-likelihood in the working
# parameters, from each row's second derivatives by mu, sd and the loadings
# (at fixed factor correlations) of the integrator.
#
# A row's likelihood depends on the loadings and correlations only through
# B = loadings root, for any root of the correlations: with the lower
# triangular root(w) of the correlation parameters w, it is f(B), and the
# derivatives by B are those by the loadings through B = loadings root. So
# the working parameters reach f through mu = X beta, sd = exp(log sd) and
# B = loadings root(w), whose first derivatives by the parameters carry the
# rows' second derivatives, and whose second derivatives the rows' first.

# The sums by `group` of what the Hessian in the working parameters is
# linear in (see derivative_sums()), over the rows `index` of a
# fit_likelihood() result with its `hessian` (a row may come more than
# once): one row per group, in their sorted order. A selection's rectangles
# are taken off as their rows are. Summed over groups and given to
# working_hessian(), they are the Hessian of those rows.
hessian_sums <- function(result, layout, X, index, group) {
  total <- derivative_sums(result$hessian, result$score, layout, X, index, group)
  rectangle <- result$selection
  if (is.null(rectangle)) return(total)
  total - derivative_sums(rectangle$hessian, rectangle$score, layout, rectangle$X,
                          rectangle$index[index], group)
}

# The sums by `group` of the rows `index` of their second derivatives
# `hessian` (N x h^2, h = n (2 + q), by mu, sd and the loadings), of those
# by mu times each covariate and by mu twice times each pair of covariates
# (mu = X beta), and of their first derivatives by sd and the loadings.
derivative_sums <- function(hessian, score, layout, X, index, group) {
  n <- layout$n
  h <- n * (2 + layout$q)
  covariates <- seq_len(layout$p)
  mu <- seq_len(n)
  by_group <- function(x) rowsum(x[index, , drop = FALSE], group)
  by_mu <- lapply(covariates, function(t) {
    by_group(X[, t] * hessian[, hessian_cells(mu, seq_len(h), h), drop = FALSE])
  })
  by_both <- lapply(seq_len(layout$p^2) - 1, function(ts) {
    by_group((X[, ts %/% layout$p + 1] * X[, ts %% layout$p + 1]) *
               hessian[, hessian_cells(mu, mu, h), drop = FALSE])
  })
  do.call(cbind, c(list(by_group(hessian)), by_mu, by_both,
                   list(by_group(score$sd), by_group(matrix(score$loadings, nrow(X))))))
}

# The columns of the h x h blocks (rows a, columns b) in rows of h^2.
hessian_cells <- function(a, b, h) rep(a, length(b)) + h * (rep(b, each = length(a)) - 1)

# The Hessian in the working parameters at `theta` from `sums`, the sums of
# the rows of derivative_sums() over the rows of the data: the rows' second
# derivatives carried by the first derivatives of mu, sd and B by the
# parameters, their first derivatives by the second ones.
working_hessian <- function(sums, theta, layout) {
  model <- unpack(theta, layout)
  n <- layout$n
  h <- n * (2 + layout$q)
  p <- layout$p
  sizes <- c(h * h, rep(n * h, p), rep(n * n, p * p), n, n * layout$q)
  part <- split(sums, rep(seq_along(sizes), sizes))
  jacobian <- model_jacobian(model, layout)
  out <- crossprod(jacobian, matrix(part[[1]], h) %*% jacobian)
  means <- matrix(layout$index$mean, p)
  for (t in seq_len(p)) {
    cross <- matrix(part[[1 + t]], n) %*% jacobian
    out[means[t, ], ] <- out[means[t, ], ] + cross
    out[, means[t, ]] <- out[, means[t, ]] + t(cross)
    for (s in seq_len(p)) {
      both <- matrix(part[[1 + p + (t - 1) * p + s]], n)
      out[means[t, ], means[s, ]] <- out[means[t, ], means[s, ]] + both
    }
  }
  curvature <- curvature_terms(rbind(part[[length(sizes) - 1]]), rbind(part[[length(sizes)]]),
                               model, layout)
  out + curvature(1)
}

# The derivatives of sd and the loadings by the working parameters (h rows,
# those of mu 0): sd by log sd; the loadings by themselves and, through
# B = loadings root, by w as loadings d_root root^-1 (the loadings whose
# B is that of the changed root).
model_jacobian <- function(model, layout) {
  n <- layout$n
  q <- layout$q
  out <- matrix(0, n * (2 + q), length(layout$names))
  out[cbind(n + seq_len(n), layout$index$log_sd)] <- model$sd
  out[cbind(2 * n + which(layout$free), layout$index$loadings)] <- 1
  d_root <- root_derivatives(model$root, layout)
  inverse <- solve(model$root)
  for (m in seq_along(layout$index$cor)) {
    out[2 * n + seq_len(n * q), layout$index$cor[m]] <- model$loadings %*% d_root[[m]] %*% inverse
  }
  out
}

# The terms of the second derivatives of mu, sd and B by the working
# parameters times the rows' first derivatives, from their weighted sums by
# sd (`by_sd`) and by the loadings (`by_loadings`, n q columns), one row
# per sum: exp(log sd) by log sd twice, B by a loading and w, and by two w
# of one row of the root. Gives a function of the sum k.
curvature_terms <- function(by_sd, by_loadings, model, layout) {
  P <- length(layout$names)
  inverse <- solve(model$root)
  d_root <- root_derivatives(model$root, layout)
  pairs <- layout$pairs
  free <- which(layout$free)
  curvatures <- lapply(seq_len(nrow(pairs)), function(m) {
    lapply(which(pairs[, 1] == pairs[m, 1]), function(l) {
      list(l = l, by = root_row_curvature(model$root, pairs[m, ], pairs[l, 2]))
    })
  })
  function(k) {
    out <- matrix(0, P, P)
    out[cbind(layout$index$log_sd, layout$index$log_sd)] <- by_sd[k, ] * model$sd
    if (nrow(pairs) == 0) return(out)
    by_b <- matrix(by_loadings[k, ], layout$n) %*% t(inverse)
    by_root <- crossprod(model$loadings, by_b)
    for (m in seq_len(nrow(pairs))) {
      mixed <- (by_b %*% t(d_root[[m]]))[free]
      out[layout$index$loadings, layout$index$cor[m]] <- mixed
      out[layout$index$cor[m], layout$index$loadings] <- mixed
      for (other in curvatures[[m]]) {
        out[layout$index$cor[m], layout$index$cor[other$l]] <- sum(by_root[pairs[m, 1], ] * other$by)
      }
    }
    out
  }
}

# The derivatives of the root by each correlation parameter: row k of the
# root is v / |v|, v = (w_k1, ..., w_k,k-1, 1, 0, ...).
root_derivatives <- function(root, layout) {
  lapply(seq_len(nrow(layout$pairs)), function(m) {
    k <- layout$pairs[m, 1]
    l <- layout$pairs[m, 2]
    v <- root[k, ] / root[k, k]
    length_v <- sqrt(sum(v^2))
    d_root <- matrix(0, layout$q, layout$q)
    d_root[k, ] <- -v * v[l] / length_v^3
    d_root[k, l] <- d_root[k, l] + 1 / length_v
    d_root
  })
}

# The second derivative of row k = pair[1] of the root by the parameters at
# columns l = pair[2] and j of that row: -(e_l v_j + e_j v_l + [l = j] v)
# / |v|^3 + 3 v v_l v_j / |v|^5.
root_row_curvature <- function(root, pair, j) {
  k <- pair[1]
  l <- pair[2]
  v <- root[k, ] / root[k, k]
  length_v <- sqrt(sum(v^2))
  e <- function(at) replace(numeric(length(v)), at, 1)
  -(e(l) * v[j] + e(j) * v[l] + (l == j) * v) / length_v^3 + 3 * v * v[l] * v[j] / length_v^5
}
