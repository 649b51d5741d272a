#!/usr/bin/env bash
# Runs the demo host over ovlen-daemon in its own process and, if asked,
# kills the daemon (SIGKILL, by its pid) every S seconds while the demo runs
# and starts a new one on the same endpoint. Every process is ended by its
# pid and bounded in time.
#
#   run_over_daemon.sh [--restart-every S] [--restarts N] [--private-runtime]
#                      [--limit S] DAEMON DEMO [demo arguments...]
#
#   --restart-every S  kill and restart the daemon every S seconds (0: never)
#   --restarts N       at most N restarts (default: as long as the demo runs)
#   --private-runtime  a fresh XDG_RUNTIME_DIR (mktemp -d), so that the demo
#                      never meets another daemon; removed at the end
#   --limit S          the demo is ended after S seconds, the daemons live
#                      no longer (default 600)
# Exit status: the demo's (124 when the limit ended it).
set -euo pipefail

every=0
restarts=-1
private=0
limit=600
while [ $# -gt 0 ]; do
  case "$1" in
    --restart-every) every=$2; shift 2 ;;
    --restarts) restarts=$2; shift 2 ;;
    --private-runtime) private=1; shift ;;
    --limit) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: run_over_daemon.sh [--restart-every S] [--restarts N] [--private-runtime] [--limit S] DAEMON DEMO [args...]" >&2
  exit 2
fi
daemon=$1
demo=$2
shift 2

runtime=
daemon_pid=
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$runtime" ]; then rm -rf "$runtime"; fi
}
trap cleanup EXIT
if [ $private -eq 1 ]; then
  runtime=$(mktemp -d /tmp/ovlen-demo-XXXXXX)
  export XDG_RUNTIME_DIR=$runtime
fi

start_daemon() {
  "$daemon" --duration "$limit" --quiet &
  daemon_pid=$!
}

start_daemon
timeout "$limit" "$demo" --daemon "$@" &
demo_pid=$!

demo_running() { kill -0 "$demo_pid" 2>/dev/null; }

done_restarts=0
if [ "$every" != 0 ]; then
  while [ "$restarts" -lt 0 ] || [ "$done_restarts" -lt "$restarts" ]; do
    # Sleep in short steps, so that the end of the demo is seen at once.
    deadline=$(($(date +%s%3N) + $(awk "BEGIN { printf \"%.0f\", $every * 1000 }")))
    while demo_running && [ "$(date +%s%3N)" -lt "$deadline" ]; do sleep 0.05; done
    demo_running || break
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    done_restarts=$((done_restarts + 1))
    echo "run_over_daemon: killed the daemon (pid $daemon_pid, SIGKILL), restart $done_restarts" >&2
    start_daemon
  done
fi

status=0
wait "$demo_pid" || status=$?
demo_pid=
echo "run_over_daemon: the demo exited with $status after $done_restarts daemon restarts" >&2
exit $status
