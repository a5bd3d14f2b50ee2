#!/usr/bin/env bash
# The main job: builds the package and runs it on the simulated machine with
# the built-in interface model. Extra arguments go to tvq7sim.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tvq7sim -- -j"$(nproc)" >/dev/null
if (($#)); then
  exec build/default/tools/tvq7sim "$@"
fi
build/default/tools/tvq7sim --version
exec build/default/tools/tvq7sim selfcheck
