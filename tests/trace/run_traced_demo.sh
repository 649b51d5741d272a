#!/usr/bin/env bash
# A demo run over ovlen-daemon with both ends traced (OVLEN_RPC_TRACE and
# --trace), then ovlen-trace's output of each checked for the conversation's
# lines. Private runtime directory; the daemon bounded by --duration and
# ended by its pid.
#   run_traced_demo.sh DAEMON DEMO TRACE
set -euo pipefail
daemon=$1 demo=$2 trace=$3
export XDG_RUNTIME_DIR
XDG_RUNTIME_DIR=$(mktemp -d /tmp/ovlen-trace-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
"$daemon" --duration 60 --quiet --trace "$XDG_RUNTIME_DIR/daemon.trc" &
pid=$!
socket="$XDG_RUNTIME_DIR/ovlen/{4F311F24-5ACA-4442-87FC-9331AC9E1F74}.sock"
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "run_traced_demo: the daemon did not listen" >&2; exit 1; }
OVLEN_RPC_TRACE="$XDG_RUNTIME_DIR/client-%p.trc" timeout 60 "$demo" --daemon --duration 2 --ids 40 --quiet >/dev/null
kill "$pid"; wait "$pid" || true; pid=
client=$(ls "$XDG_RUNTIME_DIR"/client-*.trc)
"$trace" "$client" > "$XDG_RUNTIME_DIR/client.txt"
"$trace" "$XDG_RUNTIME_DIR/daemon.trc" > "$XDG_RUNTIME_DIR/daemon.txt"
check() {  # FILE PATTERN: at least one line matches
  grep -Eq -- "$2" "$XDG_RUNTIME_DIR/$1" || { echo "run_traced_demo: no line in $1 matches: $2" >&2; head -40 "$XDG_RUNTIME_DIR/$1" >&2; exit 1; }
}
t='^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}  #[0-9]+  '
check client.txt "$t--  connection to the daemon"
check client.txt "$t->  request #1 hello \{version 1, service \"\{4F311F24-5ACA-4442-87FC-9331AC9E1F74\}\", pid [0-9]+\}"
check client.txt "$t<-  response #1 hello result \{version 1, daemon \"ovlen-daemon\", heartbeat_ms 1000, heartbeat_misses 3\}"
check client.txt "$t->  notification send \"GetData\" VT_ARRAY\|VT_VARIANT \(0\.\.[0-9]+ x 0\.\.2\) \[VT_I4 1, "
check client.txt "$t<-  notification callback \"\{4F311F24-5ACA-4442-87FC-9331AC9E1F74\}\" \"DataReady\" VT_I4 [0-9]+"
check client.txt "$t->  request #[0-9]+ call \"GetUpdatedData\" VT_ARRAY\|VT_VARIANT \(0\.\.1\) \[VT_I4 [0-9]+, VT_I4 [0-9]+\]"
check client.txt "$t<-  response #[0-9]+ result \[hresult 0x00000000, VT_ARRAY\|VT_VARIANT \(0\.\.3 x 0\.\.[0-9]+\) \[VT_UI8 [0-9]+, VT_R8 "
check client.txt "$t->  notification send \"CancelTopics\"|$t->  notification ping|$t<-  notification daemon_quit"
check client.txt "$t<-  response #[0-9]+ result \[hresult 0x00000000, .*\]  \(answers GetUpdatedData, [0-9.]+ (us|ms)\)$"
check daemon.txt "$t--  connection of a client"
check daemon.txt "$t<-  request #1 hello \{version 1, "
check daemon.txt "$t->  notification callback \"\{4F311F24-5ACA-4442-87FC-9331AC9E1F74\}\" \"DataReady\" VT_I4 [0-9]+"
check daemon.txt "$t--  closed"
# The summary: the fetches with their round trips, the notices without.
"$trace" --summary "$client" > "$XDG_RUNTIME_DIR/summary.txt"
check summary.txt "^GetUpdatedData +[1-9][0-9]* +[1-9][0-9]* +[1-9][0-9]* +[0-9.]+ (us|ms) +[0-9.]+ (us|ms)$"
check summary.txt "^DataReady +[1-9][0-9]* +[1-9][0-9]* +0 +- +-$"
# Every frame decoded: nothing the library sent or took is malformed.
if grep -q "malformed" "$XDG_RUNTIME_DIR/client.txt" "$XDG_RUNTIME_DIR/daemon.txt"; then
  echo "run_traced_demo: a malformed frame in the trace" >&2; exit 1
fi
echo "client trace: $(wc -l < "$XDG_RUNTIME_DIR/client.txt") lines, daemon trace: $(wc -l < "$XDG_RUNTIME_DIR/daemon.txt") lines"
