#!/usr/bin/env bash
# Soak run: the seeded isochronous streaming test, the selfcheck and ten
# minutes of driver streaming per model and sizing mode over many machine
# seeds, outside the default suite. A failing seed is printed so that
# the run replays with TVQ7_SEED=<seed> (or tvq7sim selfcheck --seed <seed>).
#   scripts/soak.sh [SEEDS [FIRST]]    default 50 seeds from 1
#   TVQ7_JOBS=N caps the seeds run at once (default: processors, at most 8).
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-50}
first=${2:-1}
[[ $seeds =~ ^[0-9]+$ && $first =~ ^[0-9]+$ ]] || { echo "usage: scripts/soak.sh [SEEDS [FIRST]]" >&2; exit 1; }
jobs=${TVQ7_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}  # TVQ7_JOBS caps it on a shared machine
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
  # Ten minutes through the driver: explicit feedback at -500, 0 and +500 ppm,
  # coupled on the other model; nothing may glitch, restart or leak.
  local run
  for run in "0A12 -500" "0A12 0" "0A12 500" "0A14 0"; do
    set -- $run
    if ! "$sim" stream --model "$1" --drift-ppm "$2" --seconds 600 --seed "$seed" >"$logs/stream.$seed.$1.$2" 2>&1 ||
       ! grep -q '"underruns": 0,' "$logs/stream.$seed.$1.$2" || ! grep -q '"overruns": 0,' "$logs/stream.$seed.$1.$2" ||
       ! grep -q '"restarts": 0,' "$logs/stream.$seed.$1.$2" || ! grep -q '"lost_transfers": 0,' "$logs/stream.$seed.$1.$2" ||
       ! grep -q '"late_bytes": 0,' "$logs/stream.$seed.$1.$2" || ! grep -q '"pool_leaked_bytes": 0,' "$logs/stream.$seed.$1.$2" ||
       ! grep -q '"verifier_violations": 0' "$logs/stream.$seed.$1.$2"; then
      echo "FAIL seed $seed: tvq7sim stream --model $1 --drift-ppm $2 --seconds 600 --seed $seed"
      return 1
    fi
  done
  echo "ok   seed $seed"
}
export -f run_seed
export stream sim logs
failed=0
seq "$first" $((first + seeds - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}' | tee "$logs/summary" || true
failed=$(grep -c '^FAIL' "$logs/summary" || true)
echo "soak: $((seeds - failed)) of $seeds seeds passed"
((failed == 0))
