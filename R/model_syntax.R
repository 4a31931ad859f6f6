# Confirmatory patterns of loadings: read from a model string in lavaan's
# syntax or from a matrix, and checked for identification.

# The n x q pattern of `loadings` (NA for a free loading, the value of a
# fixed one) for the coordinates `coordinates`, columns named by factor.
loadings_pattern <- function(loadings, coordinates) {
  pattern <- if (is.character(loadings) && length(loadings) == 1 && !is.na(loadings)) {
    model_pattern(loadings, coordinates)
  } else {
    matrix_pattern(loadings, coordinates)
  }
  no_free <- which(colSums(is.na(pattern)) == 0)
  if (length(no_free) > 0) {
    stop(sprintf("`loadings` must leave each factor at least one free loading (NA): %s has none.",
                 colnames(pattern)[no_free[1]]), call. = FALSE)
  }
  pattern
}

matrix_pattern <- function(loadings, coordinates) {
  n <- length(coordinates)
  if (!is.matrix(loadings) || !(is.numeric(loadings) || is.logical(loadings)) ||
      nrow(loadings) != n || ncol(loadings) < 1) {
    stop(sprintf("`loadings` must be a model string such as \"f1 =~ a + b + c\" or a matrix of %d rows, one per coordinate, and one column per factor: NA for a free loading, a number for a fixed one.",
                 n), call. = FALSE)
  }
  if (!is.null(rownames(loadings))) {
    if (!setequal(rownames(loadings), coordinates) || anyDuplicated(rownames(loadings))) {
      stop("The row names of `loadings` must be the names of the coordinates.", call. = FALSE)
    }
    loadings <- loadings[coordinates, , drop = FALSE]
  }
  if (any(is.nan(loadings) | is.infinite(loadings))) {
    stop("`loadings` must hold NA for a free loading or a finite number for a fixed one.",
         call. = FALSE)
  }
  factors <- colnames(loadings) %||% paste0("F", seq_len(ncol(loadings)))
  if (anyDuplicated(factors) || any(!nzchar(factors))) {
    stop("The column names of `loadings` must name each factor once.", call. = FALSE)
  }
  with_dimnames(matrix(as.numeric(loadings), n), coordinates, factors)
}

# The pattern of a model such as "visual =~ x1 + x2 + x3; textual =~ x4 + x5"
# (statements separated by semicolons or new lines, `#` starting a comment).
# A term `0.5*x1` fixes a loading, `NA*x1` frees it; a factor may be defined
# over several statements.
model_pattern <- function(model, coordinates) {
  statements <- trimws(unlist(strsplit(gsub("#[^\n]*", "", model), "[;\n]")))
  statements <- statements[nzchar(statements)]
  if (length(statements) == 0) {
    stop("`loadings` must define at least one factor, as in \"f1 =~ a + b + c\".",
         call. = FALSE)
  }
  terms <- do.call(rbind, lapply(statements, statement_terms))
  unknown <- setdiff(terms$item, coordinates)
  if (length(unknown) > 0) {
    stop(sprintf("`loadings` names %s that %s not among the coordinates: %s.",
                 if (length(unknown) > 1) "items" else "an item",
                 if (length(unknown) > 1) "are" else "is", paste(unknown, collapse = ", ")),
         call. = FALSE)
  }
  twice <- duplicated(terms[c("factor", "item")])
  if (any(twice)) {
    stop(sprintf("`loadings` names %s twice for factor %s.", terms$item[twice][1],
                 terms$factor[twice][1]), call. = FALSE)
  }
  factors <- unique(terms$factor)
  pattern <- matrix(0, length(coordinates), length(factors),
                    dimnames = list(coordinates, factors))
  pattern[cbind(match(terms$item, coordinates), match(terms$factor, factors))] <- terms$value
  pattern
}

name_regex <- "[A-Za-z.][A-Za-z0-9._]*"

# One statement `factor =~ term + term`: a data frame of its factor, items
# and values (NA where free).
statement_terms <- function(statement) {
  sides <- trimws(strsplit(statement, "=~", fixed = TRUE)[[1]])
  if (length(sides) != 2 || !grepl(sprintf("^%s$", name_regex), sides[1])) {
    stop(sprintf("`loadings` must be made of statements such as \"f1 =~ a + b + c\", not \"%s\".",
                 statement), call. = FALSE)
  }
  terms <- trimws(strsplit(sides[2], "+", fixed = TRUE)[[1]])
  form <- sprintf("^(([-+]?[0-9.]+([eE][-+]?[0-9]+)?|NA)[[:space:]]*\\*[[:space:]]*)?(%s)$",
                  name_regex)
  bad <- !grepl(form, terms)
  if (any(bad)) {
    stop(sprintf("`loadings` has a term it cannot read, \"%s\", in \"%s\": write an item, or a number or NA times an item.",
                 terms[bad][1], statement), call. = FALSE)
  }
  multiplier <- sub(form, "\\2", terms)
  value <- suppressWarnings(as.numeric(ifelse(multiplier %in% c("", "NA"), NA, multiplier)))
  if (any(!(multiplier %in% c("", "NA")) & !is.finite(value))) {
    stop(sprintf("`loadings` has a term it cannot read in \"%s\".", statement), call. = FALSE)
  }
  data.frame(factor = sides[1], item = sub(form, "\\4", terms), value = value,
             stringsAsFactors = FALSE)
}

# Refuses a confirmatory pattern whose covariance structure does not
# determine its parameters: more parameters than variances and covariances,
# or a Jacobian of the covariance matrix without full column rank at a
# generic point (a factor that can be rotated into another, one with too
# few coordinates).
check_identified <- function(layout) {
  n <- layout$n
  count <- sum(layout$free) + n + nrow(layout$pairs)
  moments <- n * (n + 1) / 2
  if (count > moments) {
    stop(sprintf("`loadings` does not identify the model: it has %d loadings, standard deviations and factor correlations, more than the %d variances and covariances of %d coordinates.",
                 count, moments, n), call. = FALSE)
  }
  jacobian <- covariance_jacobian(layout)
  if (qr(jacobian, tol = 1e-7)$rank < ncol(jacobian)) {
    stop("`loadings` does not identify the model: different loadings, standard deviations and factor correlations give the same covariance matrix (a factor may have too few coordinates, or two factors load on the same ones).",
         call. = FALSE)
  }
  invisible(layout)
}

# The derivatives of the lower triangle of the covariance matrix with respect
# to the free loadings, the variances and the factor correlations, at a
# point with no special structure.
covariance_jacobian <- function(layout) {
  m <- sum(layout$free)
  pairs <- layout$pairs
  point <- c(0.5 + 0.4 * ((seq_len(m) * 0.618034) %% 1), rep(1, layout$n),
             0.1 + 0.2 * ((seq_len(nrow(pairs)) * 0.414214) %% 1))
  covariance <- function(x) {
    loadings <- layout$fixed
    loadings[layout$free] <- x[seq_len(m)]
    cor <- diag(layout$q)
    cor[pairs] <- cor[pairs[, 2:1, drop = FALSE]] <- x[m + layout$n + seq_len(nrow(pairs))]
    sigma <- loadings %*% cor %*% t(loadings) + diag(x[m + seq_len(layout$n)], layout$n)
    sigma[lower.tri(sigma, diag = TRUE)]
  }
  # the covariance is quadratic in the loadings: central differences are exact
  vapply(seq_along(point), function(k) {
    e <- replace(numeric(length(point)), k, 0.5)
    covariance(point + e) - covariance(point - e)
  }, numeric(layout$n * (layout$n + 1) / 2))
}
