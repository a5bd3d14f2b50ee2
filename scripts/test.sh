#!/usr/bin/env bash
# The whole test suite: the Linux build's tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows cross-build with
# its import checks, and a short fuzzing run.
#   --quick   only the Linux build's tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
quick=0
[[ ${1:-} == --quick ]] && quick=1

echo "== build and test (default)"
cmake --preset default >/dev/null
cmake --build --preset default -- -j"$jobs"
ctest --preset default -j"$jobs"

((quick)) && exit 0

echo "== build and test (asan+ubsan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -- -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j"$jobs"

echo "== windows cross-build"
cmake --preset windows >/dev/null
cmake --build --preset windows -- -j"$jobs"
bash scripts/check-windows-imports.sh build/windows

echo "== fuzzing (short)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_all -- -j"$jobs"
bash scripts/fuzz.sh build/fuzz 60
