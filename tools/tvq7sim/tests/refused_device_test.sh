#!/usr/bin/env bash
# A dump of a built-in model whose audio control header claims more bytes
# than the configuration holds: the INF names the device, the driver refuses
# it. describe still prints how far the model got and devices shows the start
# failed; both exit 2 with nothing left behind.
set -uo pipefail
tool=${1:?usage: $0 TVQ7SIM FIXTURES}
fixtures=${2:?usage: $0 TVQ7SIM FIXTURES}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$fixtures/0A12.bin" "$work/broken.bin" <<'PY' || exit 1
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
i = 18
while i < len(d) and d[i] >= 2:
    if d[i + 1] == 0x24 and d[i + 2] == 0x01:  # the audio control header
        at = i + 6 if d[i + 4] == 0x02 else i + 5
        d[at], d[at + 1] = 0xFF, 0x7F
        break
    i += d[i]
open(sys.argv[2], 'wb').write(d)
PY
fail=0
out=$("$tool" describe --device "$work/broken.bin" 2>"$work/err"); code=$?
[[ $code == 2 ]] || { echo "describe: exit $code, wanted 2"; cat "$work/err"; fail=1; }
grep -q '"status": "STATUS_NOT_SUPPORTED"' <<<"$out" || { echo "describe: no refusal status in: $out"; fail=1; }
out=$("$tool" devices --device "$work/broken.bin" 2>"$work/err"); code=$?
[[ $code == 2 ]] || { echo "devices: exit $code, wanted 2"; cat "$work/err"; fail=1; }
grep -q '"name": "tvq7audio", "state": "start_failed"' <<<"$out" || { echo "devices: no failed start in: $out"; fail=1; }
grep -q '"pool_leaked_bytes": 0,' <<<"$out" || { echo "devices: pool left: $out"; fail=1; }
grep -q '"verifier_violations": 0' <<<"$out" || { echo "devices: verifier findings: $out"; cat "$work/err"; fail=1; }
exit $fail
