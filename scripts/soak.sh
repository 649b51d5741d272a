#!/usr/bin/env bash
# Soaks the recovery promise: runs the recovery model test
# (tests/e2e/RecoveryModelTest.cpp) of the default build over fresh random
# seeds for as long as asked, printing each seed, and stops at the first
# failure, which prints its seed and the shortest failing prefix found.
#   scripts/soak.sh 30m           # or 90s, 2h, a number of seconds
#   OVLEN_RECOVERY_FAULTS=-refuse scripts/soak.sh 10m   # the test's variables pass through
set -euo pipefail
cd "$(dirname "$0")/.."
set -- "${1:-}"

number=${1%[hms]}
case "$number" in '' | *[!0-9]*) sed -n 2,7p "$0"; exit 2 ;; esac
case "$1" in
  *h) seconds=$((number * 3600)) ;;
  *m) seconds=$((number * 60)) ;;
  *) seconds=$number ;;
esac

cmake --preset default -DOVLEN_WERROR=ON >/dev/null
cmake --build --preset default -j "${OVLEN_JOBS:-6}" --target recovery_model_tests ovlen-daemon >/dev/null

end=$(($(date +%s) + seconds))
runs=0
while [ "$(date +%s)" -lt "$end" ]; do
  seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  runs=$((runs + 1))
  if ! OVLEN_RECOVERY_SEED=$seed build/default/bin/recovery_model_tests --gtest_brief=1 | sed '/^Running main()/d'; then
    echo "soak: seed $seed failed (run $runs)"
    exit 1
  fi
done
echo "soak: $runs seeds passed in $1"
