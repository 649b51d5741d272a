#!/usr/bin/env bash
# Runs the Python client against an ovlen-daemon of its own: a private
# runtime directory, the daemon bounded by --duration and ended by its pid.
#   run_example.sh PATH/TO/ovlen-daemon [PYTHON]
set -euo pipefail
daemon=$1
python=${2:-/usr/bin/python3}
here=$(cd "$(dirname "$0")" && pwd)
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/ovlen-example-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
"$daemon" --duration 60 --rate 500 --quiet &
pid=$!
socket="$XDG_RUNTIME_DIR/ovlen/{4F311F24-5ACA-4442-87FC-9331AC9E1F74}.sock"
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "run_example: the daemon did not listen" >&2; exit 1; }
output=$(timeout 30 "$python" "$here/ovlen_client.py" --seconds 1)
echo "$output" | tail -5
echo "$output" | grep -q "^connected to ovlen-daemon"
echo "$output" | grep -Eq "^[1-9][0-9]* entries received"
