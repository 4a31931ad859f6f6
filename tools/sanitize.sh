#!/usr/bin/env bash
# Builds quadmom with gcc's AddressSanitizer and UndefinedBehaviorSanitizer into
# a library of its own (.lib-sanitize) and runs the whole test suite against
# it. Fails when the suite fails or when the log holds any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

lib="$PWD/.lib-sanitize"
log="$lib/test.log"
rm -rf "$lib"
mkdir -p "$lib"

libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  # The sanitizer runtimes come with gcc's development package on Debian.
  dev="libgcc-$(gcc -dumpversion | cut -d. -f1)-dev"
  echo "sanitize: apt-get install $dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$dev" >/dev/null
  libasan=$(gcc -print-file-name=libasan.so)
fi
if [ ! -e "$libasan" ]; then
  echo "sanitize: gcc's libasan.so is not installed" >&2
  exit 1
fi

start=$(date +%s)
echo "sanitize: installing into $lib with the flags of tools/sanitize.mk"
R_MAKEVARS_USER="$PWD/tools/sanitize.mk" R CMD INSTALL --preclean --no-multiarch \
  --no-test-load --library="$lib" . >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"
  exit 1
}
# The build must really be instrumented, or the run below proves nothing.
if ! grep -q -- '-fsanitize=address' "$lib/install.log"; then
  cat "$lib/install.log"
  echo "sanitize: the package was not compiled with the sanitizer flags" >&2
  exit 1
fi
# The objects of the ordinary build in src/ must not be reused by the next one.
rm -f src/*.o src/*.so

# R itself is not instrumented, so the ASan runtime has to come first in the
# process (LD_PRELOAD) rather than with quadmom's library; being first, it
# passes ASan's link-order check, and no other tolerance is needed for R.
#   detect_leaks=0       R keeps its heap alive until exit by design; the leak
#                        checker would report all of it. Leaks of failing calls
#                        are measured by tests/testthat/test-leaks.R instead.
# UBSan stops at the first report (halt_on_error) with its stack trace. The
# sweep and interrupt tests start child R processes; they inherit the same
# environment and so run instrumented as well.
export LD_PRELOAD="$libasan"
export ASAN_OPTIONS="detect_leaks=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

status=0
Rscript tools/run-tests.R 2>&1 | tee "$log" || status=$?
unset LD_PRELOAD

reports=$(grep -c -E 'runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log" || true)
end=$(date +%s)
echo "sanitize: $reports sanitizer reports; test status $status; $((end - start)) s"
if [ "$reports" -gt 0 ] || [ "$status" -ne 0 ]; then
  grep -n -E -A20 'runtime error|ERROR: AddressSanitizer' "$log" | head -100 || true
  exit 1
fi
