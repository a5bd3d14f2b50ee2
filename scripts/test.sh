#!/usr/bin/env bash
# The whole test suite: the Linux build's tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer
# (concurrent schedule), the Windows cross-build with
# its image checks, and a short fuzzing run (its Clang build covers the whole
# tree).
#   --quick   only the Linux build's tests
# Every step runs even when an earlier one failed (a build's tests are left
# out when the build fails); the closing line counts them all and the script
# fails when any did.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=${TVQ7_JOBS:-$(nproc)}  # TVQ7_JOBS caps it on a shared machine
quick=0
[[ ${1:-} == --quick ]] && quick=1

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Tests of every ctest run, and every other step by kind.
tests_passed=0
tests_failed=0
declare -A step_passed=() step_failed=()
failed_steps=()
record() {  # kind name status
  if (($3 == 0)); then
    step_passed[$1]=$((${step_passed[$1]:-0} + 1))
  else
    step_failed[$1]=$((${step_failed[$1]:-0} + 1))
    failed_steps+=("$2")
  fi
}

build() {  # preset [target]
  echo "== build ($1)"
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" ${2:+--target $2} -- -j"$jobs"  # $2 may name several targets
  local status=$?
  record build "build ($1)" $status
  return $status
}

run_tests() {  # preset [environment...]
  local preset=$1
  shift
  echo "== tests ($preset)"
  env "$@" ctest --preset "$preset" -j"$jobs" | tee "$log"
  local status=${PIPESTATUS[0]} line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $line ]]; then
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    tests_passed=$((tests_passed + total - bad))
    tests_failed=$((tests_failed + bad))
  elif ((status)); then
    tests_failed=$((tests_failed + 1))  # ctest itself failed
  fi
  ((status)) && failed_steps+=("tests ($preset)")
}

fuzz() {  # builddir seconds
  echo "== fuzzing (${2}s per target)"
  bash scripts/fuzz.sh "$1" "$2" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]} name
  while read -r name; do
    if grep -q "^!! $name found a problem" "$log" 2>/dev/null; then record fuzz "fuzz $name" 1; else record fuzz "fuzz $name" 0; fi
  done < <(sed -nE 's/^== (fuzz_[A-Za-z0-9_]+):.*/\1/p' "$log")
  # fuzz.sh reports its findings on stderr; a run that never started a target fails here.
  if ((status)) && ((${step_failed[fuzz]:-0} == 0)); then record fuzz "fuzzing" 1; fi
}

summary() {
  local kinds="" k passed=$tests_passed failed=$tests_failed
  for k in build "image check" fuzz; do
    local p=${step_passed[$k]:-0} f=${step_failed[$k]:-0}
    ((p + f)) || continue
    passed=$((passed + p))
    failed=$((failed + f))
    kinds+=", $((p + f)) $k step(s) ($f failed)"
  done
  echo "summary: $passed passed, $failed failed ($((tests_passed + tests_failed)) tests ($tests_failed failed)$kinds)"
  ((${#failed_steps[@]})) && echo "failed: ${failed_steps[*]}"
  ((failed == 0))
}

build default && run_tests default

if ((quick)); then
  summary
  exit
fi

build asan && run_tests asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
# The same tests with every simulated thread on its own host thread at once.
build tsan && run_tests tsan

if build windows; then
  echo "== image checks (windows)"
  bash scripts/check-windows-imports.sh build/windows
  record "image check" "image checks (windows)" $?
fi

build fuzz "all fuzz_all" && fuzz build/fuzz 60

summary
