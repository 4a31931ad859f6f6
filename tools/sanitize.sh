#!/usr/bin/env bash
# Builds quadmom with gcc's AddressSanitizer and UndefinedBehaviorSanitizer
# twice, each in a copy of the tree outside it and into a library of its own,
# and runs the whole test suite against each build:
#   .lib-sanitize          the flags of tools/sanitize.mk;
#   .lib-sanitize-nodebug  the same with -DARMA_NO_DEBUG (tools/sanitize-nodebug.mk),
#                          so that no size check of the routines is left to
#                          Armadillo's debug checks.
# Each run writes the outcome of every call of the bad-input sweep to
# sweep-messages.tsv in its library. Fails when a suite fails, when a log
# holds any sanitizer report, or when the two builds give any sweep call a
# different outcome.
set -euo pipefail
cd "$(dirname "$0")/.."

libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  # The sanitizer runtimes come with gcc's development package on Debian.
  dev="libgcc-$(gcc -dumpversion | cut -d. -f1)-dev"
  echo "sanitize: apt-get install $dev"
  source tools/apt.sh
  apt_update
  apt_install "$dev"
  libasan=$(gcc -print-file-name=libasan.so)
fi
if [ ! -e "$libasan" ]; then
  echo "sanitize: gcc's libasan.so is not installed" >&2
  exit 1
fi

# Installs the package with the flags of the makefile $2 into the library $1;
# the flags named after $2 must show in the compiler's command lines, or the
# runs prove nothing.
# The package is built in a copy of the tree outside it, so that no object of
# the working tree is used or left behind.
install_build() {
  local lib=$1 makevars=$2 copy part
  shift 2
  rm -rf "$lib"
  mkdir -p "$lib"
  copy=$(mktemp -d)/quadmom
  mkdir -p "$copy"
  for part in DESCRIPTION NAMESPACE R src inst man data demo; do
    if [ -e "$part" ]; then cp -R "$part" "$copy/"; fi
  done
  rm -f "$copy"/src/*.o "$copy"/src/*.so "$copy"/src/*.dep
  echo "sanitize: installing into $lib with the flags of $makevars"
  R_MAKEVARS_USER="$PWD/$makevars" R CMD INSTALL --no-multiarch \
    --no-test-load --library="$lib" "$copy" >"$lib/install.log" 2>&1 || {
    cat "$lib/install.log"
    rm -rf "$(dirname "$copy")"
    return 1
  }
  rm -rf "$(dirname "$copy")"
  local flag
  for flag in "$@"; do
    if ! grep -q -- "$flag" "$lib/install.log"; then
      cat "$lib/install.log"
      echo "sanitize: the package was not compiled with $flag" >&2
      return 1
    fi
  done
}

# Runs the test suite against the library $1, the log in $1/test.log and the
# sweep's outcomes in $1/sweep-messages.tsv; fails on a failed test or any
# sanitizer report.
# R itself is not instrumented, so the ASan runtime has to come first in the
# process (LD_PRELOAD) rather than with quadmom's library; being first, it
# passes ASan's link-order check, and no other tolerance is needed for R.
#   detect_leaks=0       R keeps its heap alive until exit by design; the leak
#                        checker would report all of it. Leaks of failing calls
#                        are measured by tests/testthat/test-leaks.R instead.
# UBSan stops at the first report (halt_on_error) with its stack trace. The
# sweep and interrupt tests start child R processes; they inherit the same
# environment and so run instrumented as well.
test_build() {
  local lib=$1 status=0 reports
  (
    export LD_PRELOAD="$libasan"
    export ASAN_OPTIONS="detect_leaks=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
    export QUADMOM_SWEEP_MESSAGES="$lib/sweep-messages.tsv"
    Rscript tools/run-tests.R 2>&1
  ) | tee "$lib/test.log" || status=$?
  reports=$(grep -c -E 'runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$lib/test.log" || true)
  echo "sanitize: $lib: $reports sanitizer reports; test status $status"
  if [ "$reports" -gt 0 ] || [ "$status" -ne 0 ]; then
    grep -n -E -A20 'runtime error|ERROR: AddressSanitizer' "$lib/test.log" | head -100 || true
    return 1
  fi
}

# Fails unless the sweep gave every call the same outcome with the library $2
# as with $1; prints each call that differs with both outcomes, and the call
# at which the sweep of $2 stopped if it did not finish.
compare_sweeps() {
  local expected="$1/sweep-messages.tsv" actual="$2/sweep-messages.tsv" file
  for file in "$expected" "$actual"; do
    if [ ! -s "$file" ]; then
      echo "sanitize: the bad-input sweep wrote no outcomes to $file" >&2
      return 1
    fi
  done
  awk -F'\t' -v expected="$(basename "$1")" -v actual="$(basename "$2")" '
    NR == FNR { label[FNR] = $1; outcome[FNR] = $2; calls = FNR; next }
    $1 != label[FNR] || $2 != outcome[FNR] {
      printf "%s\n  %s: %s\n  %s: %s\n", label[FNR], expected, outcome[FNR], actual, $2
      differ++
    }
    END {
      if (FNR < calls) {
        printf "the sweep with %s stopped at call %d of %d, %s\n", actual, FNR + 1, calls,
          label[FNR + 1]
      }
      printf "%d of %d sweep calls differ between %s and %s\n", differ, FNR, expected, actual
      exit differ > 0 || FNR < calls
    }' "$expected" "$actual" | sed 's/^/sanitize: /'
}

start=$(date +%s)
failed=0
normal="$PWD/.lib-sanitize"
nodebug="$PWD/.lib-sanitize-nodebug"
install_build "$normal" tools/sanitize.mk -fsanitize=address || exit 1
test_build "$normal" || failed=1
install_build "$nodebug" tools/sanitize-nodebug.mk -fsanitize=address -DARMA_NO_DEBUG || exit 1
test_build "$nodebug" || failed=1
compare_sweeps "$normal" "$nodebug" || failed=1
end=$(date +%s)
echo "sanitize: $((end - start)) s"
exit "$failed"
