#!/usr/bin/env bash
# Runs ovlen-conformance against the fake daemon twice: as it is, where RULE
# must pass, and broken with --fault FAULT, where RULE must fail (exit 1 and
# a FAIL line for it). Prints the broken run's output.
#   run_broken.sh KIT FAKE FAULT RULE
set -uo pipefail
kit=$1 fake=$2 fault=$3 rule=$4
good=$("$kit" --private-runtime --timeout-ms 2000 --slack-ms 1000 --only "$rule" -- "$fake" --seconds 60)
status=$?
if [ "$status" -ne 0 ] || ! grep -q "^PASS $rule:" <<<"$good"; then
  echo "run_broken: $rule does not pass against the fake as it is (exit $status):"
  echo "$good"
  exit 1
fi
broken=$("$kit" --private-runtime --timeout-ms 2000 --slack-ms 1000 --only "$rule" -- "$fake" --seconds 60 --fault "$fault")
status=$?
echo "$broken"
if [ "$status" -ne 1 ] || ! grep -q "^FAIL $rule:" <<<"$broken"; then
  echo "run_broken: with --fault $fault, $rule did not fail (exit $status)"
  exit 1
fi
