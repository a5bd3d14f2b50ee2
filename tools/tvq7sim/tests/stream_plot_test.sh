#!/usr/bin/env bash
# tvq7sim stream --trace, drawn by scripts/plot_stream.py: a trace with one row
# per transfer and a picture from it; bad input gets a clear error.
set -euo pipefail
tool=$1 plot=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" stream --seconds 1 --drift-ppm -250 --trace "$dir/t.csv" >"$dir/out.json"
head -1 "$dir/t.csv" | grep -q '^time_ms,direction,bytes,frames,fifo_frames,feedback,start_frame,status,nominal_feedback$'
grep -q ',render,' "$dir/t.csv"
grep -q ',capture,' "$dir/t.csv"
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || { echo "matplotlib missing: plot not tried"; exit 0; }
/usr/bin/python3 "$plot" "$dir/t.csv" "$dir/t.png"
[[ -s "$dir/t.png" ]]
if /usr/bin/python3 "$plot" "$dir/none.csv" "$dir/x.png" 2>"$dir/err"; then exit 1; fi
grep -q 'cannot read' "$dir/err"
echo ok
