#!/usr/bin/env bash
# The daemon protocol has one home, src/protocol: no other source spells a
# message name or a layout constant of its own.
#
#   check_one_home.sh SOURCE_ROOT
set -euo pipefail
cd "$1"
names='GetData|CancelTopics|GetUpdatedData|GetDataByID|GetMirqStatus|DataReady2?|MirqStatus'
found=$(grep -rnE "L\"($names)\"|\bkColumn(Key|Value|Sequence|Time|Count)\b" \
  --include='*.h' --include='*.cpp' src tests bench demo fuzz | grep -v '^src/protocol/' || true)
if [ -n "$found" ]; then
  echo "protocol names or layout constants outside src/protocol:" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
echo "protocol: one home"
