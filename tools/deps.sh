#!/usr/bin/env bash
# Installs what building, testing and checking quadmom needs, skipping what is
# already there: every package that DESCRIPTION names (Imports, LinkingTo,
# Suggests), roxygen2 for `make document`, pandoc and qpdf. Debian's prebuilt
# packages are used when running as root and Debian has them; everything else
# comes from the CRAN repository R is configured with.
# `deps.sh bench` adds the peers that only the benchmarks compare with.
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a pkgs <<<"$(Rscript -e '
  fields <- read.dcf("DESCRIPTION", c("Imports", "LinkingTo", "Suggests"))
  names <- trimws(sub("[(].*", "", unlist(strsplit(fields[!is.na(fields)], ","))))
  cat(setdiff(names, c("", rownames(installed.packages(priority = "base")))))')"
pkgs+=(roxygen2)
if [ "${1:-}" = bench ]; then
  pkgs+=(truncnorm MomTrunc TruncatedNormal bench qrng)
fi

read -r -a missing_pkgs <<<"$(Rscript tools/missing-packages.R "${pkgs[@]}")"
missing_tools=()
for tool in pandoc qpdf; do
  command -v "$tool" >/dev/null 2>&1 || missing_tools+=("$tool")
done

if [ $((${#missing_pkgs[@]} + ${#missing_tools[@]})) -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    source tools/apt.sh
    apt_update
    debs=("${missing_tools[@]}")
    for pkg in "${missing_pkgs[@]}"; do
      deb="r-cran-${pkg,,}"
      if apt-cache show "$deb" >/dev/null 2>&1; then debs+=("$deb"); fi
    done
    if [ ${#debs[@]} -gt 0 ]; then
      echo "deps: apt-get install ${debs[*]}"
      apt_install "${debs[@]}"
    fi
  elif [ ${#missing_tools[@]} -gt 0 ]; then
    echo "deps: not root; install ${missing_tools[*]} to build the vignette and check the package" >&2
  fi
fi

Rscript tools/install-cran.R "${pkgs[@]}"
