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

# The sums by `group` of the Hessians, in the working parameters, of the
# rows `index` of a fit_likelihood() result with its `hessian` (a row may
# come more than once): one sum per group, in their sorted order, p^2
# columns. A selection's rectangles are taken off as their rows are.
hessian_sums <- function(result, theta, layout, X, index, group) {
  model <- unpack(theta, layout)
  total <- rows_hessians(result$hessian, result$score, model, layout, X, index, group)
  rectangle <- result$selection
  if (is.null(rectangle)) return(total)
  total - rows_hessians(rectangle$hessian, rectangle$score, model, layout, rectangle$X,
                        rectangle$index[index], group)
}

# The sums by `group` of the Hessians of the rows `index`, from their
# second derivatives `hessian` (N x h^2, h = n (2 + q), by mu, sd and the
# loadings) and first derivatives `score`.
rows_hessians <- function(hessian, score, model, layout, X, index, group) {
  n <- layout$n
  h <- n * (2 + layout$q)
  P <- length(layout$names)
  cell <- function(a, b) rep(a, length(b)) + h * (rep(b, each = length(a)) - 1)
  jacobian <- model_jacobian(model, layout)
  by_group <- function(x) rowsum(x[index, , drop = FALSE], group)
  summed <- by_group(hessian)
  means <- matrix(layout$index$mean, layout$p)
  mu <- seq_len(n)
  # mu = X beta: the rows' parts by mu, weighted by their covariates
  by_mu <- lapply(seq_len(layout$p), function(t) {
    by_group(X[, t] * hessian[, cell(mu, seq_len(h)), drop = FALSE])
  })
  by_both <- lapply(seq_len(layout$p), function(t) lapply(seq_len(layout$p), function(s) {
    by_group((X[, t] * X[, s]) * hessian[, cell(mu, mu), drop = FALSE])
  }))
  curvature <- curvature_terms(by_group(score$sd), by_group(matrix(score$loadings, nrow(X))),
                               model, layout)
  t(vapply(seq_len(nrow(summed)), function(k) {
    out <- crossprod(jacobian, matrix(summed[k, ], h) %*% jacobian)
    for (t in seq_len(layout$p)) {
      cross <- matrix(by_mu[[t]][k, ], n) %*% jacobian
      out[means[t, ], ] <- out[means[t, ], ] + cross
      out[, means[t, ]] <- out[, means[t, ]] + t(cross)
      for (s in seq_len(layout$p)) {
        out[means[t, ], means[s, ]] <- out[means[t, ], means[s, ]] + matrix(by_both[[t]][[s]][k, ], n)
      }
    }
    as.vector(out + curvature(k))
  }, numeric(P * P)))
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
