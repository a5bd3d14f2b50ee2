#!/usr/bin/env bash
# The main job: builds the package and runs it on the simulated machine with
# the built-in interface model. Extra arguments go to tvq7sim.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tvq7sim -- -j"$(nproc)" >/dev/null
sim=build/default/tools/tvq7sim/tvq7sim
if (($#)); then
  exec "$sim" "$@"
fi
"$sim" --version
"$sim" selfcheck
# The built-in interface model, as the audio driver's model sees it.
"$sim" describe
# Both directions streamed through the driver for ten simulated seconds.
"$sim" stream --seconds 10
# A built-in test signal played through the wave filter as a Windows audio
# client plays it, recorded back through the device's loopback.
exec "$sim" play --test-signal 3 --exclusive
