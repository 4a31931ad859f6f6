# Rotations of an exploratory solution through GPArotation, with the
# covariance of the rotated parameters by the delta method.

rotation_methods <- c("none", "varimax", "promax", "oblimin", "geomin")
oblique_rotations <- c("promax", "oblimin", "geomin")

# The rotation of `loadings` (n x q, orthogonal factors, in the data's units)
# and `sd`: the transformation `Th` is found for the standardised loadings
# (those of the correlation matrix, as factanal() rotates), starting from
# `start`, and applied to the loadings in the data's units. Orthogonal
# rotations give `loadings %*% Th`, oblique ones `loadings %*% t(solve(Th))`
# with factor correlations `t(Th) %*% Th`, as in GPArotation.
rotate_loadings <- function(loadings, sd, rotation, start, eps = 1e-7) {
  standardised <- loadings / sqrt(rowSums(loadings^2) + sd^2)
  transform <- rotation_transform(standardised, rotation, start, eps)
  Th <- transform$Th
  rotated <- if (rotation %in% oblique_rotations) {
    list(loadings = loadings %*% t(solve(Th)), cor = crossprod(Th))
  } else {
    list(loadings = loadings %*% Th, cor = diag(ncol(loadings)))
  }
  c(rotated, transform)
}

# The transformation of the standardised loadings `A` by the criterion of
# `rotation` from the transformation `start`: varimax and promax with
# Kaiser's normalisation (as stats::varimax() and stats::promax(), which
# factanal() uses), oblimin (quartimin) and geomin as GPArotation's defaults
# have them. Promax is its power target (m = 4) fitted to the varimax
# solution, as stats::promax() does. With the criterion reached and the
# transformation of GPArotation to start from again (for promax, those of
# its varimax step).
rotation_transform <- function(A, rotation, start, eps) {
  # GPArotation's projected gradient stalls near 1e-8 in double precision
  control <- list(Tmat = start, eps = eps, maxit = 1000)
  result <- switch(rotation,
    varimax = ,
    promax = do.call(GPArotation::GPForth, c(list(A, normalize = TRUE, method = "varimax"),
                                             control)),
    oblimin = do.call(GPArotation::GPFoblq, c(list(A, method = "oblimin"), control)),
    geomin = do.call(GPArotation::GPFoblq, c(list(A, method = "geomin"), control)))
  last <- result$Table[nrow(result$Table), ]
  if (!isTRUE(result$convergence) && last[3] > -5) {
    warning(sprintf("factor_fit(): the %s rotation did not converge (gradient %s).", rotation,
                    format(10^last[3], digits = 2)), call. = FALSE)
  }
  criterion <- last[2]
  Th <- if (rotation == "promax") promax_transform(A %*% result$Th, result$Th) else result$Th
  list(Th = Th, criterion = criterion, restart = result$Th)
}

# stats::promax()'s step after varimax: the least-squares fit of the
# varimax loadings `x` to their fourth powers (signed), columns rescaled; as
# the transformation `Th` of GPArotation's oblique rotations.
promax_transform <- function(x, varimax, m = 4) {
  target <- x * abs(x)^(m - 1)
  U <- stats::lm.fit(x, target)$coefficients
  U <- U %*% diag(sqrt(diag(solve(crossprod(U)))), ncol(U))
  t(solve(varimax %*% U))
}

# The rotation of an estimate, the best of several starts of the criterion
# (one of them no rotation), its factors ordered by the sums of squares of
# their standardised loadings and each factor's sign chosen so that its
# loadings sum to a positive number, as factanal() shows them.
rotate_estimate <- function(loadings, sd, rotation) {
  q <- ncol(loadings)
  candidates <- lapply(rotation_starts(q), function(start) {
    suppressWarnings(rotate_loadings(loadings, sd, rotation, start, eps = 1e-5))
  })
  best <- candidates[[which.min(vapply(candidates, `[[`, numeric(1), "criterion"))]]
  standardised <- best$loadings / sqrt(rowSums(loadings^2) + sd^2)
  order <- order(colSums(standardised^2), decreasing = TRUE)
  signs <- ifelse(colSums(standardised[, order, drop = FALSE]) < 0, -1, 1)
  # the same solution from the reordered transformation (a rotation is
  # equivariant under reordering and reflecting factors), with its warnings
  start <- best$restart[, order, drop = FALSE] %*% diag(signs, q)
  rotate_loadings(loadings, sd, rotation, start)
}

# The identity and a few fixed orthogonal matrices scattered over the
# rotations of q factors (no random numbers, so that a fit is reproducible
# without touching the user's seed).
rotation_starts <- function(q, count = 10) {
  c(list(diag(q)), lapply(seq_len(count - 1), function(k) {
    qr.Q(qr(matrix(sin(seq_len(q * q) * (k + 0.5) * 12.9898), q)))
  }))
}

# The reported solution of a fit with `rotation`: its natural parameters,
# their covariance through the Jacobian of the rotation (central
# differences, every rotation starting from that of the estimate), and the
# model. `theta` and `vcov` are the working estimate and the covariance of
# the natural parameters of the unrotated layout.
rotated_solution <- function(theta, vcov, layout, rotation) {
  model <- unpack(theta, layout)
  estimate <- rotate_estimate(model$loadings, model$sd, rotation)
  q <- layout$q
  oblique <- rotation %in% oblique_rotations
  pairs <- which(lower.tri(diag(q)), arr.ind = TRUE)
  if (!oblique) pairs <- pairs[0, , drop = FALSE]
  rotate <- function(x) {
    loadings <- layout$fixed
    loadings[layout$free] <- x[seq_len(sum(layout$free))]
    sd <- x[-seq_len(sum(layout$free))]
    rotated <- suppressWarnings(rotate_loadings(loadings, sd, rotation, estimate$restart))
    c(as.vector(rotated$loadings), rotated$cor[pairs])
  }
  moved <- c(layout$index$loadings, layout$index$log_sd)
  natural <- natural_parameters(theta, layout)
  x <- natural[moved]
  # steps large against the rotations' convergence, small against their
  # curvature
  steps <- 1e-3 * pmax(abs(x), stats::median(abs(x)))
  by_rotation <- vapply(seq_along(x), function(k) {
    e <- replace(numeric(length(x)), k, steps[k])
    (rotate(x + e) - rotate(x - e)) / (2 * steps[k])
  }, numeric(layout$n * q + nrow(pairs)))

  factors <- layout$factors
  names <- c(layout$names[layout$index$mean],
             sprintf("loading:%s:%s", rep(layout$coordinates, q), rep(factors, each = layout$n)),
             layout$names[layout$index$log_sd],
             sprintf("cor:%s:%s", factors[pairs[, 2]], factors[pairs[, 1]]))
  mean <- layout$index$mean
  sd <- layout$n * q + length(mean) + seq_len(layout$n)
  jacobian <- matrix(0, length(names), length(natural))
  jacobian[cbind(seq_along(mean), mean)] <- 1
  jacobian[cbind(sd, layout$index$log_sd)] <- 1
  jacobian[-c(seq_along(mean), sd), moved] <- by_rotation
  loadings <- with_dimnames(estimate$loadings, layout$coordinates, factors)
  cor <- with_dimnames(estimate$cor, factors, factors)
  list(coefficients = stats::setNames(c(model$mean, loadings, model$sd, cor[pairs]), names),
       vcov = with_dimnames(jacobian %*% vcov %*% t(jacobian), names, names),
       parameters = list(mean = model$mean, loadings = loadings, sd = model$sd, cor = cor,
                         root = t(chol(cor))),
       rotation = list(method = rotation, oblique = oblique,
                       matrix = with_dimnames(estimate$Th, factors, factors)))
}

check_rotation <- function(rotation, q, oblique, confirmatory) {
  if (rotation == "none") return("none")
  if (confirmatory) {
    stop("`rotation` must be \"none\" with a confirmatory `loadings` pattern, whose factors are identified by its fixed loadings.",
         call. = FALSE)
  }
  if (oblique) {
    stop("`rotation` must be \"none\" with `oblique = TRUE`: the oblique rotations (\"promax\", \"oblimin\", \"geomin\") estimate the factor correlations themselves.",
         call. = FALSE)
  }
  if (q == 1) return("none")
  if (!requireNamespace("GPArotation", quietly = TRUE)) {
    stop(sprintf("`rotation = \"%s\"` needs the package GPArotation: install.packages(\"GPArotation\").",
                 rotation), call. = FALSE)
  }
  rotation
}
