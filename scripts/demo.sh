#!/usr/bin/env bash
# The main job: an add-in host on the embedded reference daemon. Installs
# what is missing (scripts/setup.sh), configures and builds the default
# preset when needed, then runs the demo host for a few seconds. Extra
# arguments go to the demo (see: scripts/demo.sh --help).
#
#   scripts/demo.sh                         # 5 s, 1000 keys over 4 types
#   scripts/demo.sh --duration 20 --ids 10000 --types 8 --rate 100000 --cancel-half
#
# With --with-daemon first, the same host runs over ovlen-daemon in its own
# process instead: the script starts one, runs the demo with --daemon beside
# it, and stops it by its pid afterwards.
#
#   scripts/demo.sh --with-daemon --ids 10000 --rate 100
#
# After --with-daemon, --restart-daemon-every S kills the daemon (SIGKILL, by
# its pid) every S seconds while the demo runs and starts a new one, at most
# --restarts N times (default: as long as the demo runs); the demo's status
# line and summary show the losses and recoveries.
#
#   scripts/demo.sh --with-daemon --restart-daemon-every 3 --duration 12
#
# After --with-daemon, --runs N runs the demo N times over the same daemon and
# --at-once N runs N demo hosts side by side each time: each host's checks
# cover its own figures, which the daemon keeps per client process.
#
#   scripts/demo.sh --with-daemon --runs 3 --at-once 2
#
# A daemon that already serves this user (a long-lived `ovlen-daemon &`)
# keeps the endpoint: the one the script starts then exits at once, and the
# demo runs over the long-lived one.
#
# With --with-nats first, the host runs over ovlen-daemon with its NATS
# source instead: the script starts a nats-server of its own, the daemon,
# and a publisher on the demo's subjects, then checks that every key ends
# with the last value published for its subject (demo/run_over_nats.sh).
#
#   scripts/demo.sh --with-nats --ids 1000 --duration 8
#   scripts/demo.sh --with-nats --restart-daemon-every 2 --duration 10
#   scripts/demo.sh --with-nats --restart-daemon-every 2 --kv DEMO --duration 10  (a key-value bucket)
#
# Setup and build lines go to stderr, so that standard output is the demo's
# alone (--json with no PATH: JSON only).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [--with-daemon [OPTIONS] | --with-nats [OPTIONS]] [ovlen-demo options]

Builds the default preset when needed (after scripts/setup.sh), then runs
the demo host ovlen-demo for 5 s on the embedded daemon; every other option
goes to ovlen-demo (below). Setup and build lines go to stderr.

  --with-daemon        first: run over ovlen-daemon in its own process,
                       started beside the demo and stopped by its pid;
                       then, in any order:
    --runs N           run the demo N times over the same daemon (1)
    --at-once N        N demo hosts side by side in each run (1)
    --restart-daemon-every S  kill (SIGKILL) and restart the daemon every
                       S seconds while the demo runs
    --restarts N       at most N restarts (default: as long as it runs)
  --with-nats          first: run over ovlen-daemon with its NATS source, a
                       nats-server and a publisher of its own, then check
                       that each key ends with its last published value;
                       then, in this order:
    --restart-daemon-every S  kill and restart the daemon every S seconds
    --kv BUCKET        the subjects are keys of this key-value bucket
  -h, --help           this text, then ovlen-demo's

EOF
}

# --help: the script's own options, then the demo's.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    usage
    scripts/setup.sh >&2 || true
    [ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
    cmake --build --preset default --target ovlen-demo -j "${OVLEN_JOBS:-$(nproc)}" >/dev/null
    echo "ovlen-demo's options:"
    exec build/default/bin/ovlen-demo --help
  fi
done

# --with-nats: its own block, so that the other options stay as they are.
with_nats=0
nats_runner=()
if [ "${1:-}" = "--with-nats" ]; then
  with_nats=1
  shift
  if [ "${1:-}" = "--restart-daemon-every" ]; then nats_runner+=(--restart-daemon-every "$2"); shift 2; fi
  if [ "${1:-}" = "--kv" ]; then nats_runner+=(--kv "$2"); shift 2; fi
fi

with_daemon=0
runner=()
if [ "${1:-}" = "--with-daemon" ]; then
  with_daemon=1
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --restart-daemon-every | --restarts | --runs | --at-once)
        if [ $# -lt 2 ]; then
          echo "demo: $1 needs a value" >&2
          exit 2
        fi
        runner+=("$1" "$2")
        shift 2 ;;
      *) break ;;
    esac
  done
  # Bad values are refused (exit status 2, a line naming the option) before
  # anything is built.
  demo/run_over_daemon.sh --check "${runner[@]}"
fi

if ! scripts/setup.sh >&2; then
  echo "demo: setup reports missing packages (above); trying the build anyway" >&2
fi

build=build/default
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo: configuring $build" >&2
  cmake --preset default >/dev/null
fi
targets=(ovlen-demo)
[ $with_daemon -eq 1 ] && targets+=(ovlen-daemon)
[ $with_nats -eq 1 ] && targets+=(ovlen-daemon ovlen-nats-publish)
echo "demo: building ${targets[*]}" >&2
cmake --build --preset default --target "${targets[@]}" -j "${OVLEN_JOBS:-$(nproc)}" >/dev/null ||
  cmake --build --preset default --target "${targets[@]}" -j 1 >&2  # again, so that the errors show

if [ $with_nats -eq 1 ]; then
  exec demo/run_over_nats.sh "${nats_runner[@]}" "$(command -v nats-server || echo /usr/sbin/nats-server)" "$build/bin/ovlen-daemon" \
    "$build/bin/ovlen-nats-publish" "$build/bin/ovlen-demo" --duration 5 "$@"
fi
if [ $with_daemon -eq 0 ]; then
  exec "$build/bin/ovlen-demo" --duration 5 "$@"
fi

# The daemon is bounded in time and ended by its pid; its lines go to stderr.
exec demo/run_over_daemon.sh "${runner[@]}" "$build/bin/ovlen-daemon" "$build/bin/ovlen-demo" --duration 5 "$@"
