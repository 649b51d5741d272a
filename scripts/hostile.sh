#!/usr/bin/env bash
# Hostile clients against ovlen-daemon while a good client (the demo host
# over the daemon) keeps working: a table of rows, each with a daemon of its
# own, checked against the daemon's documented limits (scripts/hostile.py
# says what each row does and bounds). Exits non-zero when a row fails.
# Builds the daemon and the demo of the chosen build first (default:
# build/default; --build build/asan or build/tsan for the sanitizer builds,
# with their preset).
#
#   scripts/hostile.sh                       # every row, default build
#   scripts/hostile.sh --build build/tsan
#   scripts/hostile.sh --rows never-reads,slow-calls
#   scripts/hostile.sh --rows connection-limit-12k   # the full-size case
#   scripts/hostile.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="${2%/}"; shift 2 ;;
    --no-build) no_build=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ -z "${no_build:-}" ]; then
  preset="$(basename "$build")"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$preset" -DOVLEN_WERROR=ON >/dev/null
  fi
  cmake --build "$build" -j 4 --target ovlen-daemon ovlen-demo
fi

# Bounded as a whole besides each row's own timeouts.
exec timeout 900 python3 scripts/hostile.py --build "$build" "${args[@]}"
