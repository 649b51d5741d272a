#!/usr/bin/env bash
# Runs the demo host over ovlen-daemon in its own process and, if asked,
# kills the daemon (SIGKILL, by its pid) every S seconds while the demo runs
# and starts a new one on the same endpoint. The demo may run several times
# over the same daemon, one run after another and several hosts at once in
# each run. Every process is ended by its pid and bounded in time.
#
#   run_over_daemon.sh [--restart-every S] [--restarts N] [--runs N]
#                      [--at-once N] [--private-runtime] [--limit S]
#                      DAEMON DEMO [demo arguments...]
#   run_over_daemon.sh --check [options]   checks the options, runs nothing
#
#   --restart-every S  kill and restart the daemon every S seconds, S at
#                      least 0.1 (0: never); --restart-daemon-every is the
#                      same option (scripts/demo.sh's name for it)
#   --restarts N       at most N restarts (default: as long as the demo runs)
#   --runs N           run the demo N times, one after another, over the same
#                      daemon (default 1)
#   --at-once N        N demo hosts side by side in each run (default 1); their
#                      output is shown when the run ends, one host after the
#                      other
#   --private-runtime  a fresh XDG_RUNTIME_DIR (mktemp -d), so that the demo
#                      never meets another daemon; removed at the end
#   --limit S          each run is ended after S seconds, the daemons live
#                      no longer than all runs (default 600)
# Exit status: 0 when every demo exited 0, else the first failing one's (124
# when the limit ended it); 2 for a bad option, with a line naming it.
set -euo pipefail

usage_error() {
  echo "run_over_daemon: $*" >&2
  exit 2
}
# whole OPTION VALUE LOW HIGH: VALUE as a whole number in [LOW, HIGH].
whole() {
  [[ $2 =~ ^[0-9]+$ ]] && [ "${#2}" -le 9 ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] ||
    usage_error "bad value '$2' for $1 (a whole number from $3 to $4)"
}

every=0
restarts=-1
runs=1
at_once=1
private=0
limit=600
check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --restart-every | --restart-daemon-every | --restarts | --runs | --at-once | --limit)
      [ $# -ge 2 ] || usage_error "$1 needs a value"
      case "$1" in
        --restart-every | --restart-daemon-every)
          # At least 0.1 s: a daemon needs a moment to start before the next kill.
          [[ $2 =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk "BEGIN { exit !($2 == 0 || ($2 >= 0.1 && $2 <= 86400)) }" ||
            usage_error "bad value '$2' for $1 (seconds from 0.1 to 86400, or 0 for never)"
          every=$2 ;;
        --restarts) whole "$1" "$2" 0 1000000; restarts=$2 ;;
        --runs) whole "$1" "$2" 1 100000; runs=$2 ;;
        --at-once) whole "$1" "$2" 1 256; at_once=$2 ;;
        --limit) whole "$1" "$2" 1 86400; limit=$2 ;;
      esac
      shift 2 ;;
    --private-runtime) private=1; shift ;;
    --check) check=1; shift ;;
    *) break ;;
  esac
done
if [ $check -eq 1 ]; then
  [ $# -eq 0 ] || usage_error "unknown option $1"
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: run_over_daemon.sh [--restart-every S] [--restarts N] [--runs N] [--at-once N] [--private-runtime] [--limit S] DAEMON DEMO [args...]" >&2
  exit 2
fi
daemon=$1
demo=$2
shift 2

runtime=
outputs=
daemon_pid=
demo_pids=()
cleanup() {
  for pid in "${demo_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$runtime" ]; then rm -rf "$runtime"; fi
  if [ -n "$outputs" ]; then rm -rf "$outputs"; fi
}
trap cleanup EXIT
if [ $private -eq 1 ]; then
  runtime=$(mktemp -d /tmp/ovlen-demo-XXXXXX)
  export XDG_RUNTIME_DIR=$runtime
fi
if [ "$at_once" -gt 1 ]; then outputs=$(mktemp -d /tmp/ovlen-demo-out-XXXXXX); fi

start_daemon() {
  "$daemon" --duration $((limit * runs)) --quiet &
  daemon_pid=$!
}

demos_running() {
  for pid in "${demo_pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}

start_daemon
status=0
done_restarts=0
for ((run = 1; run <= runs; run++)); do
  demo_pids=()
  for ((host = 1; host <= at_once; host++)); do
    if [ "$at_once" -gt 1 ]; then
      timeout "$limit" "$demo" --daemon "$@" >"$outputs/$host" 2>&1 &
    else
      timeout "$limit" "$demo" --daemon "$@" &
    fi
    demo_pids+=($!)
  done

  if [ "$every" != 0 ]; then
    while [ "$restarts" -lt 0 ] || [ "$done_restarts" -lt "$restarts" ]; do
      # Sleep in short steps, so that the end of the demos is seen at once.
      deadline=$(($(date +%s%3N) + $(awk "BEGIN { printf \"%.0f\", $every * 1000 }")))
      while demos_running && [ "$(date +%s%3N)" -lt "$deadline" ]; do sleep 0.05; done
      demos_running || break
      kill -KILL "$daemon_pid" 2>/dev/null || true
      wait "$daemon_pid" 2>/dev/null || true
      done_restarts=$((done_restarts + 1))
      echo "run_over_daemon: killed the daemon (pid $daemon_pid, SIGKILL), restart $done_restarts" >&2
      start_daemon
    done
  fi

  for ((host = 1; host <= at_once; host++)); do
    pid=${demo_pids[$((host - 1))]}
    demo_status=0
    wait "$pid" || demo_status=$?
    if [ "$at_once" -gt 1 ]; then
      echo "run_over_daemon: run $run, host $host of $at_once (pid $pid) exited with $demo_status:" >&2
      cat "$outputs/$host"
    elif [ "$runs" -gt 1 ]; then
      echo "run_over_daemon: run $run (pid $pid) exited with $demo_status" >&2
    fi
    if [ "$status" -eq 0 ]; then status=$demo_status; fi
  done
  demo_pids=()
done
if [ $((runs * at_once)) -gt 1 ]; then
  echo "run_over_daemon: $((runs * at_once)) demo hosts over one daemon, exit status $status, after $done_restarts daemon restarts" >&2
else
  echo "run_over_daemon: the demo exited with $status after $done_restarts daemon restarts" >&2
fi
exit $status
