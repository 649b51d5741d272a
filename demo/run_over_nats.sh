#!/usr/bin/env bash
# Runs the demo host over ovlen-daemon with its NATS source: a nats-server of
# its own (JetStream on, in a temporary directory, a free loopback port), the
# daemon, ovlen-nats-publish on the demo's subjects, and the demo. Then the
# latest-value check: after the publisher stops and a quiet time, every key's
# last fetched value must equal the last value published for its subject.
# Every process is ended by its pid and bounded in time.
#
#   run_over_nats.sh [--limit S] [--restart-daemon-every S] [--kv BUCKET]
#                    NATS_SERVER DAEMON PUBLISHER DEMO [demo arguments...]
#
# --restart-daemon-every S kills the daemon (SIGKILL, by its pid) every S
# seconds and starts a new one, until 1.5 s before the publisher stops: a
# value published while no daemon is subscribed is missed until the next
# one (plain subjects), so the publisher must outlive the last restart.
#
# --kv BUCKET puts the values to the keys of a JetStream key-value bucket
# (the daemon with --nats-kv): a daemon started again gets each key's
# latest value, and the check compares with the values the bucket holds.
#
# The demo's --ids, --rate (per key) and --duration set the publisher's
# subjects, rate and time (it stops 2 s before the demo's end). Exit status:
# the demo's when it failed, 1 when the latest-value check failed, else 0.
set -euo pipefail

limit=600
every=0
bucket=
while [ $# -gt 0 ]; do
  case "$1" in
    --limit) limit=$2; shift 2 ;;
    --restart-daemon-every) every=$2; shift 2 ;;
    --kv) bucket=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 4 ]; then
  echo "usage: run_over_nats.sh [--limit S] [--restart-daemon-every S] [--kv BUCKET] NATS_SERVER DAEMON PUBLISHER DEMO [args...]" >&2
  exit 2
fi
nats_server=$1 daemon=$2 publisher=$3 demo=$4
shift 4

ids=1000 rate=10 duration=5
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -n|--ids) ids=${args[i+1]} ;;
    -r|--rate) rate=${args[i+1]} ;;
    -d|--duration) duration=${args[i+1]} ;;
  esac
done

work=$(mktemp -d /tmp/ovlen-demo-nats-XXXXXX)
export XDG_RUNTIME_DIR=$work  # a private endpoint: no other daemon is met
pids=()
daemon_pid=
cleanup() {
  for ((j = ${#pids[@]} - 1; j >= 0; j--)); do
    kill "${pids[j]}" 2>/dev/null || true
    wait "${pids[j]}" 2>/dev/null || true
  done
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port: the kernel's pick, released for the server.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout "$limit" "$nats_server" -a 127.0.0.1 -p "$port" -js -sd "$work/js" -l "$work/nats-server.log" &
pids+=($!)
for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "demo: nats-server did not listen" >&2; exit 1; }
url="nats://127.0.0.1:$port"
echo "demo: nats-server on $url (pid ${pids[0]})"

daemon_kv=() publisher_kv=()
if [ -n "$bucket" ]; then
  daemon_kv=(--nats-kv "$bucket") publisher_kv=(--kv "$bucket")
  # The bucket is there before the daemon looks for it.
  "$publisher" --nats-url "$url" "${publisher_kv[@]}" --subject 'field=last;id={n}' --first 1000 --subjects 1 --count 1 \
    >/dev/null
fi
start_daemon() {
  "$daemon" --duration "$limit" --quiet --source nats --nats-url "$url" "${daemon_kv[@]}" &
  daemon_pid=$!
}
start_daemon

"$demo" --daemon --values-file "$work/values" "$@" &
demo_pid=$!
pids+=($demo_pid)

# The publisher starts once the demo has subscribed, and stops 2 s before
# its end: the quiet time before the final check.
sleep 1
publish_for=$(awk -v d="$duration" 'BEGIN { t = d - 3; print (t < 0.5 ? 0.5 : t) }')
publish_rate=$(awk -v n="$ids" -v r="$rate" 'BEGIN { print n * r }')
"$publisher" --nats-url "$url" --subject 'field=last;id={n}' --first 1000 --subjects "$ids" \
  --rate "$publish_rate" --duration "$publish_for" --json --last-file "$work/last" "${publisher_kv[@]}" &
publisher_pid=$!
pids+=($publisher_pid)

if [ "$every" != 0 ]; then
  # Restarts until 1.5 s before the publisher stops.
  restart_until=$(awk -v p="$publish_for" 'BEGIN { print int((p - 1.5) * 1000) }')
  started=$(date +%s%3N)
  restarts=0
  while kill -0 "$demo_pid" 2>/dev/null; do
    sleep "$every"
    [ $(($(date +%s%3N) - started)) -lt "$restart_until" ] || break
    kill -9 "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    start_daemon
    restarts=$((restarts + 1))
  done
  echo "demo: the daemon was killed and started again $restarts times"
fi

status=0
wait "$demo_pid" || status=$?
wait "$publisher_pid" || { echo "demo: the publisher failed" >&2; [ $status -ne 0 ] || status=1; }
[ $status -eq 0 ] || exit $status

# The latest-value check: subject field=last;id=N is key N.
if ! [ -s "$work/last" ] || ! [ -f "$work/values" ]; then
  echo "demo: latest-value check not made: no values (publisher: $work/last, demo: $work/values)" >&2
  exit 1
fi
awk '
  FNR == NR { sub(/^field=last;id=/, "", $1); last[$1] = $2; published++; next }
  { got[$1] = $2 }
  END {
    stale = 0
    for (id in last) {
      if (!(id in got) || got[id] + 0 != last[id] + 0) {
        if (stale < 5) printf "demo: key %s holds %s, last published %s\n", id, (id in got ? got[id] : "nothing"), last[id] > "/dev/stderr"
        stale++
      }
    }
    printf "  latest value     %d of %d keys hold the last value published for their subject\n", published - stale, published
    exit stale > 0
  }' "$work/last" "$work/values"
