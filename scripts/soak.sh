#!/usr/bin/env bash
# Soak run: the seeded isochronous streaming test and the selfcheck over many
# machine seeds, outside the default suite. A failing seed is printed so that
# the run replays with TVQ7_SEED=<seed> (or tvq7sim selfcheck --seed <seed>).
#   scripts/soak.sh [SEEDS [FIRST]]    default 50 seeds from 1
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-50}
first=${2:-1}
[[ $seeds =~ ^[0-9]+$ && $first =~ ^[0-9]+$ ]] || { echo "usage: scripts/soak.sh [SEEDS [FIRST]]" >&2; exit 1; }
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
build=build/default
cmake --preset default >/dev/null
cmake --build --preset default -- -j"$jobs" >/dev/null
stream=$(find "$build" -name iso_stream_test -type f -executable | head -1)
sim=$build/tools/tvq7sim/tvq7sim
[[ -x $stream && -x $sim ]] || { echo "soak: test binaries missing" >&2; exit 1; }

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run_seed() {
  local seed=$1
  if ! TVQ7_SEED=$seed "$stream" --gtest_filter='Seeds/IsoSeedTest.*/0' >"$logs/stream.$seed" 2>&1; then
    echo "FAIL seed $seed: iso_stream_test (TVQ7_SEED=$seed $stream --gtest_filter='Seeds/IsoSeedTest.*/0')"
    return 1
  fi
  if ! "$sim" selfcheck --json --seed "$seed" --seconds 20 >"$logs/selfcheck.$seed" 2>&1; then
    echo "FAIL seed $seed: tvq7sim selfcheck --json --seed $seed --seconds 20"
    return 1
  fi
  echo "ok   seed $seed"
}
export -f run_seed
export stream sim logs
failed=0
seq "$first" $((first + seeds - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}' | tee "$logs/summary" || true
failed=$(grep -c '^FAIL' "$logs/summary" || true)
echo "soak: $((seeds - failed)) of $seeds seeds passed"
((failed == 0))
