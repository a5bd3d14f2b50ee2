#!/usr/bin/env bash
# Runs every fuzz_* target of a fuzz build for the given number of seconds
# each, starting from a seed corpus of the descriptor dumps in
# hardware/fixtures (the built-in models and the small test devices): their
# `lsusb -v` texts (and the hand-written ones of the hardware tests) for the
# text import's target, their raw bytes for the others; plus
# <target's source folder>/seeds/<target>/ when there is one (fuzz_asio_channel,
# whose input is a program of user-mode calls, starts from those alone). The corpus a run
# grows is kept in <builddir>/fuzz-corpus/<target>; findings go to
# <builddir>/fuzz-findings/<target>.
#   scripts/fuzz.sh <builddir> <seconds>
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 <builddir> <seconds>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2

mapfile -t targets < <(find "$build" -type f -perm -u+x -name 'fuzz_*' ! -name '*.*' | sort)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz_* targets in $build (build the fuzz_all target of the fuzz preset)" >&2
  exit 1
fi

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$build/fuzz-corpus/$name
  seeds=$build/fuzz-seeds/$name
  findings=$build/fuzz-findings/$name
  mkdir -p "$corpus" "$findings"
  rm -rf "$seeds"
  mkdir -p "$seeds"
  if [[ $name == fuzz_lsusb ]]; then
    cp "$root"/hardware/fixtures/*.lsusb.txt "$root"/hardware/tests/data/*.lsusb.txt "$seeds"/ 2>/dev/null || true
  elif [[ $name == fuzz_asio_channel ]]; then
    :
  else
    cp "$root"/hardware/fixtures/*.bin "$seeds"/ 2>/dev/null || true
  fi
  while IFS= read -r extra; do cp "$extra"/* "$seeds"/; done < <(find "$root" -path "$root/build" -prune -o \
    -type d -path "*/fuzz/seeds/$name" -print)
  echo "== $name: ${seconds}s, $(ls "$seeds" | wc -l) seeds"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
      -timeout=10 -rss_limit_mb=2048 "$corpus" "$seeds" 2>"$build/fuzz-$name.log"; then
    echo "!! $name found a problem; see $build/fuzz-$name.log and $findings" >&2
    tail -40 "$build/fuzz-$name.log" >&2
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|^#[0-9]+.*DONE" "$build/fuzz-$name.log" || true
done
exit $status
