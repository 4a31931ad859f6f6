#!/usr/bin/env bash
# Installs what building, testing and checking quadmom needs, skipping what is
# already there. Debian's prebuilt packages are used when running as root;
# everything else comes from the CRAN repository R is configured with.
# `deps.sh bench` adds the peers that only the benchmarks compare with.
set -euo pipefail

have_r_pkg() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }

debian_pkgs=(r-cran-rcpp:Rcpp r-cran-rcpparmadillo:RcppArmadillo r-cran-testthat:testthat
  r-cran-roxygen2:roxygen2 r-cran-knitr:knitr r-cran-rmarkdown:rmarkdown
  r-cran-mvtnorm:mvtnorm r-cran-tmvtnorm:tmvtnorm r-cran-truncnorm:truncnorm
  r-cran-bench:bench)
missing=()
for entry in "${debian_pkgs[@]}"; do
  deb=${entry%%:*}; pkg=${entry##*:}
  if have_r_pkg "$pkg"; then echo "deps: $pkg is installed"; else missing+=("$deb"); fi
done
for tool in pandoc qpdf; do
  if command -v "$tool" >/dev/null 2>&1; then echo "deps: $tool is installed"; else missing+=("$tool"); fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "deps: apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "deps: not root; installing from CRAN instead of Debian: ${missing[*]}"
  fi
fi

Rscript tools/install-cran.R Rcpp RcppArmadillo testthat roxygen2 knitr rmarkdown \
  fastGHQuad mvtnorm tmvtnorm truncnorm bench
if [ "${1:-}" = bench ]; then
  Rscript tools/install-cran.R MomTrunc TruncatedNormal
fi
