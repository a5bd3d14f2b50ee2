#!/usr/bin/env bash
# The whole test suite: the Linux build's tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows cross-build with
# its import checks, and a short fuzzing run (its Clang build covers the whole
# tree).
#   --quick   only the Linux build's tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
quick=0
[[ ${1:-} == --quick ]] && quick=1

# Totals over every ctest run, printed as the closing line.
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
count() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}
summary() { echo "summary: $passed passed, $failed failed"; }

echo "== build and test (default)"
cmake --preset default >/dev/null
cmake --build --preset default -- -j"$jobs"
ctest --preset default -j"$jobs" | tee "$log"
count

((quick)) && { summary; exit 0; }

echo "== build and test (asan+ubsan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -- -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j"$jobs" | tee "$log"
count

echo "== windows cross-build"
cmake --preset windows >/dev/null
cmake --build --preset windows -- -j"$jobs"
bash scripts/check-windows-imports.sh build/windows

echo "== fuzzing (short)"
cmake --preset fuzz >/dev/null
# The whole tree, not only the fuzz targets: the one Clang build, so Clang's
# warnings (as errors) are checked everywhere.
cmake --build --preset fuzz --target all fuzz_all -- -j"$jobs"
bash scripts/fuzz.sh build/fuzz 60

summary
