#!/usr/bin/env bash
# ovlen-top --watch in a real terminal (a tmux server of this test's own),
# beside two demo hosts on one ovlen-daemon: the screen, read with
# capture-pane, must show one row per demo process with its pid, its two
# connections, its topics and about the update rate it asked for, and the
# server's connections. Then ovlen-top --json once, parsed. Private runtime
# directory; every process bounded in time and ended by its pid.
#   run_top_in_tmux.sh DAEMON DEMO TOP
set -euo pipefail
daemon=$1 demo=$2 top=$3
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/ovlen-top-XXXXXX)
unset TMUX
socket_name="ovlen-top-test-$$"
pids=()
tmux_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$tmux_pid" ]; then kill "$tmux_pid" 2>/dev/null || true; fi
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
fail() { echo "run_top_in_tmux: $*" >&2; exit 1; }

"$daemon" --duration 60 --quiet &
pids+=($!)
endpoint="$XDG_RUNTIME_DIR/ovlen/{4F311F24-5ACA-4442-87FC-9331AC9E1F74}.sock"
for _ in $(seq 200); do [ -S "$endpoint" ] && break; sleep 0.05; done
[ -S "$endpoint" ] || fail "the daemon did not listen"

# Two hosts of different sizes: 120 topics at 5/s each (600 updates/s), 40
# at 10/s (400 updates/s).
"$demo" --daemon --no-events --quiet --duration 12 --ids 120 --rate 5 >/dev/null &
big=$!; pids+=($big)
"$demo" --daemon --no-events --quiet --duration 12 --ids 40 --rate 10 >/dev/null &
small=$!; pids+=($small)

tmux -L "$socket_name" -f /dev/null new-session -d -x 132 -y 30 \
  "env XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR timeout 60 $top --watch --interval 500 --count 100"
tmux_pid=$(tmux -L "$socket_name" display-message -p '#{pid}')
pids+=("$(tmux -L "$socket_name" display-message -p '#{pane_pid}')")

# A row: PID CONN TOPICS UPDATES/S ...; good when the row of `pid` has 2
# connections, `topics` topics and updates/s within half to one and a half
# of `rate`.
row_ok() {  # SCREEN PID TOPICS RATE
  awk -v pid="$2" -v topics="$3" -v rate="$4" '
    $1 == pid && $2 == 2 && $3 == topics && $4 >= rate * 0.5 && $4 <= rate * 1.5 { found = 1 }
    END { exit found ? 0 : 1 }' <<< "$1"
}
screen=
good=
for _ in $(seq 60); do
  sleep 0.25
  screen=$(tmux -L "$socket_name" capture-pane -p)
  if row_ok "$screen" "$big" 120 600 && row_ok "$screen" "$small" 40 400 &&
     grep -Eq "^server: 5 connections open \(5 past hello\)" <<< "$screen" &&
     grep -Eq "^ +PID +CONN +TOPICS +UPDATES/S +NOTICES/S +BYTES IN +BYTES OUT +QUEUE +AGE" <<< "$screen"; then
    good=1; break
  fi
done
[ -n "$good" ] || { echo "$screen" >&2; fail "the screen never showed both demo hosts' rows (pids $big, $small)"; }
printf "%s\n" "$screen"

# Once, as JSON: the same two processes (and the watching ovlen-top, with no
# topics), this one's own connection left out.
json=$(timeout 30 "$top" --json --interval 300)
python3 - "$json" "$big" "$small" <<'PY'
import json, sys
view = json.loads(sys.argv[1])
rows = {c["pid"]: c for c in view["clients"]}
want = {int(sys.argv[2]): 120, int(sys.argv[3]): 40}
assert set(want) <= set(rows), f"rows of {sorted(rows)}, not of {sorted(want)}"
assert all(rows[p]["topics"] == 0 for p in set(rows) - set(want)), rows
assert len(rows) == 3, f"rows of {sorted(rows)}: the watching ovlen-top and the two demo hosts"
for pid, topics in want.items():
    assert rows[pid]["topics"] == topics and rows[pid]["connections"] == 2, rows[pid]
    assert rows[pid]["bytes_out"] > 0 and rows[pid]["connected_ms"] > 0, rows[pid]
assert view["server"]["open"] == 6, view["server"]  # the demo hosts' 4, the two ovlen-top
PY
