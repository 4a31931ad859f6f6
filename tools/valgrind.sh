#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck against the package installed
# by `make install` (.lib, compiled with -g). Fails on any invalid read or
# write, use of an uninitialised value or other memcheck error, and on test
# failures. Slow (tens of minutes on a small machine); not part of `make test`.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "valgrind: apt-get install valgrind"
    source tools/apt.sh
    apt_update
    apt_install valgrind
  else
    echo "valgrind: valgrind is not installed" >&2
    exit 1
  fi
fi

lib="${LIB:-$PWD/.lib}"
log_dir="$PWD/.lib-valgrind"
rm -rf "$log_dir"
mkdir -p "$log_dir"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

# Every memcheck error counts; tools/valgrind.supp is for reports that lie
# wholly outside quadmom's code (see the comments there). Each process writes
# its own log, so that the child R processes of the tests are covered too.
# R forks for system() and the like; those forks only exec other programs,
# which valgrind does not follow, so they stay silent.
valgrind_cmd="valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes \
--child-silent-after-fork=yes --suppressions=$PWD/tools/valgrind.supp \
--log-file=$log_dir/memcheck.%p.log"
# The tests run their child R processes (the bad-input sweep) under the same
# command, and skip what cannot be measured under valgrind.
export QUADMOM_VALGRIND="$valgrind_cmd"

start=$(date +%s)
status=0
R -d "$valgrind_cmd" --vanilla --no-echo -f tools/run-tests.R 2>&1 | tee "$log_dir/test.log" ||
  status=$?
end=$(date +%s)

errors=0
for log in "$log_dir"/memcheck.*.log; do
  # A fork that only exec'd another program leaves valgrind's header at most.
  if ! grep -q -v -E '^==[0-9]+== (Memcheck|Copyright|Using|Command|Parent PID|$)' "$log"; then
    continue
  fi
  summary=$(grep -h 'ERROR SUMMARY' "$log" || echo "no ERROR SUMMARY (process did not finish)")
  echo "valgrind: $(basename "$log"): ${summary#==*== }"
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    errors=$((errors + 1))
    sed -n '/Invalid\|uninitialised\|Mismatched\|Source and destination\|Argument/,/^==[0-9]*== $/p' \
      "$log" | head -60
  fi
done
echo "valgrind: $errors processes with memcheck errors; test status $status; $((end - start)) s"
if [ "$errors" -gt 0 ] || [ "$status" -ne 0 ]; then exit 1; fi
