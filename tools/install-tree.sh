#!/usr/bin/env bash
# Installs quadmom from the working tree, without building the tarball or the
# vignette, into the library $1: the installation that the tests run
# against. The objects are compiled in a copy of the tree under .build/ and
# kept there, under a key made of everything they are compiled from (src/,
# inst/include/, R's compiler settings, the headers of the packages linked
# to), so that an install after a change to R code or help pages alone
# compiles nothing, and one after a change to any source or header compiles
# everything.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
build=.build
copy=$build/quadmom

# R's compiler settings and the headers of the packages linked to
r_files=$(Rscript -e 'cat(file.path(R.home("etc"), "Makeconf"),
                          system.file("DESCRIPTION", package = "Rcpp"),
                          system.file("DESCRIPTION", package = "RcppArmadillo"), sep = "\n")')
compiled_from() {
  find src inst/include -type f ! -name '*.o' ! -name '*.so' | LC_ALL=C sort
  echo "$r_files"
  for makevars in "${R_MAKEVARS_USER:-}" "$HOME/.R/Makevars"; do
    if [ -n "$makevars" ] && [ -f "$makevars" ]; then echo "$makevars"; fi
  done
}
key=$(compiled_from | tr '\n' '\0' | xargs -0 sha256sum | sha256sum | cut -c1-16)
objects=$build/objects-$key

rm -rf "$copy"
mkdir -p "$copy" "$lib"
for part in DESCRIPTION NAMESPACE R src inst man data demo; do
  if [ -e "$part" ]; then cp -R "$part" "$copy/"; fi
done
# objects left in src/ by a build in the tree may come from other sources
rm -f "$copy"/src/*.o "$copy"/src/*.so
if [ -d "$objects" ]; then
  echo "install-tree: reusing the objects of $objects"
  cp "$objects"/*.o "$copy/src/"
  cp "$objects"/*.so "$copy/src/"
  # newer than the sources just copied, and the library newer than its objects
  touch "$copy"/src/*.o
  touch "$copy"/src/*.so
fi
R CMD INSTALL --no-multiarch --library="$lib" "$copy"
if [ ! -d "$objects" ]; then
  rm -rf "$build"/objects-*
  mkdir -p "$objects"
  cp "$copy"/src/*.o "$copy"/src/*.so "$objects/"
fi
