#!/usr/bin/env bash
# The main job: an add-in host on the embedded reference daemon. Installs
# what is missing (scripts/setup.sh), configures and builds the default
# preset when needed, then runs the demo host for a few seconds. Extra
# arguments go to the demo (see: scripts/demo.sh --help).
#
#   scripts/demo.sh                         # 5 s, 1000 keys over 4 types
#   scripts/demo.sh --duration 20 --ids 10000 --types 8 --rate 100000 --cancel-half
set -euo pipefail
cd "$(dirname "$0")/.."

if ! scripts/setup.sh; then
  echo "demo: setup reports missing packages (above); trying the build anyway" >&2
fi

build=build/default
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo: configuring $build"
  cmake --preset default >/dev/null
fi
echo "demo: building ovlen-demo"
cmake --build --preset default --target ovlen-demo -j "${OVLEN_JOBS:-$(nproc)}" >/dev/null ||
  cmake --build --preset default --target ovlen-demo -j 1  # again, so that the errors show

exec "$build/bin/ovlen-demo" --duration 5 "$@"
