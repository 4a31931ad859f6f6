#!/usr/bin/env bash
# Installs quadmom from the working tree, without building the tarball or the
# vignette, into the library $1: the installation that the tests run
# against. The package is built in a copy of the tree under .build/ that is
# kept between installs: each file of it is replaced only when its content
# has changed, and each object records the headers it was compiled from
# (tools/install-tree.mk), so that make recompiles the objects whose source
# or headers changed and no others. An install after a change to R code or
# help pages alone compiles nothing. A change to R's compiler settings, the
# user's Makevars or the versions of the packages linked to starts the copy
# afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=$1
build=.build
copy=$build/quadmom

user_makevars=""
for makevars in "${R_MAKEVARS_USER:-}" "$HOME/.R/Makevars"; do
  if [ -n "$makevars" ] && [ -f "$makevars" ]; then
    user_makevars=$(readlink -f "$makevars")
    break
  fi
done
# R's compiler settings, the user's and the headers of the packages linked to
settings=$(Rscript -e 'cat(file.path(R.home("etc"), "Makeconf"),
                            system.file("DESCRIPTION", package = "Rcpp"),
                            system.file("DESCRIPTION", package = "RcppArmadillo"), sep = "\n")')
key=$( (echo "$settings"; echo "$user_makevars"; echo tools/install-tree.mk) |
        grep -v '^$' | tr '\n' '\0' | xargs -0 sha256sum | sha256sum | cut -c1-16)
if [ "$(cat "$build/settings-key" 2>/dev/null)" != "$key" ]; then
  rm -rf "$build"
  mkdir -p "$copy"
  echo "$key" >"$build/settings-key"
fi
mkdir -p "$copy" "$lib"

# Copies the file $1 of the tree into the copy unless it is there already,
# unchanged, so that make sees a new time only on what changed.
sync_file() {
  if ! cmp -s "$1" "$copy/$1"; then
    mkdir -p "$(dirname "$copy/$1")"
    cp "$1" "$copy/$1"
  fi
}
parts=(DESCRIPTION NAMESPACE R src inst man data demo)
for part in "${parts[@]}"; do
  [ -e "$part" ] || continue
  find "$part" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dep' ! -name symbols.rds -print0 |
    while IFS= read -r -d '' file; do sync_file "$file"; done
done
# files that the tree no longer has, and objects whose source has gone (and
# the symbol table that lists them)
(cd "$copy" && find "${parts[@]}" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dep' ! -name symbols.rds \
   -print0 2>/dev/null) | while IFS= read -r -d '' file; do
  [ -e "$file" ] || rm -f "$copy/$file" "$copy/${file%.*}.o" "$copy/${file%.*}.dep" "$copy/src/symbols.rds"
done

# Like the installation that R CMD check makes, this one keeps the symbol
# table of each object (libs/symbols.rds), which the check of the compiled
# code reads to tell which object calls what (`make check-installed` checks
# this installation); make rebuilds the table only when an object changed.
_R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=TRUE \
  QUADMOM_USER_MAKEVARS="$user_makevars" R_MAKEVARS_USER="$PWD/tools/install-tree.mk" \
  R CMD INSTALL --no-multiarch --library="$lib" "$copy"
