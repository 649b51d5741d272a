#!/usr/bin/env bash
# Runs the default build's batcher and end-to-end tests under valgrind's
# memcheck (leaks included); fails on any error. Builds what it needs.
#   scripts/valgrind.sh [--no-build]
# glibc's AVX2 string functions are turned off: memcheck reports their
# 32-byte over-reads (wmemcmp) as invalid reads. The test binaries' own
# operator new (the stand-in's failure injection) stays theirs
# (nouserintercepts); memcheck still sees the malloc beneath it. One narrow
# suppression (scripts/valgrind.supp): the TLS block of a thread still ending
# at exit. The soaks are scaled down.
set -euo pipefail
cd "$(dirname "$0")/.."

binaries=(batcher_keys_queues_tests batcher_lifecycle_tests batcher_subscribe_tests batcher_daemon_tests
          batcher_dispatch_tests batcher_request_order_tests e2e_tests recovery_tests)
if [[ "${1:-}" != "--no-build" ]]; then
  cmake --preset default -DOVLEN_WERROR=ON >/dev/null
  cmake --build --preset default -j 4 --target "${binaries[@]}" ovlen-daemon
fi

export GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2
export OVLEN_E2E_SOAK_MS=300 OVLEN_E2E_SOAK_KEYS=50
export OVLEN_RECOVERY_SOAK_MS=1000 OVLEN_RECOVERY_SOAK_RESTARTS=2
bin=build/default/bin
logs=build/default/valgrind
mkdir -p "$logs"
status=0
start=$(date +%s)
run() {  # binary [env...]
  local name=$1
  shift
  local t0=$(date +%s)
  # Fair scheduling: under valgrind's one-thread-at-a-time run, a thread that
  # takes a lock in a loop would otherwise starve the ones waiting for it.
  # Each binary is bounded in time.
  if env "$@" timeout 900 valgrind --error-exitcode=1 --leak-check=full --fair-sched=yes \
      --soname-synonyms=somalloc=nouserintercepts \
      --suppressions=scripts/valgrind.supp \
      --log-file="$logs/$name.log" "$bin/${name%%:*}" --gtest_brief=1 >"$logs/$name.out" 2>&1; then
    echo "$name: clean ($(( $(date +%s) - t0 )) s)"
  else
    echo "$name: FAILED ($logs/$name.log, $logs/$name.out)"
    grep -E '^==[0-9]+== (Invalid|Conditional|.*definitely|.*indirectly|ERROR SUMMARY)' "$logs/$name.log" | head -5 || true
    tail -5 "$logs/$name.out"
    status=1
  fi
}
for b in "${binaries[@]}"; do
  [[ $b == e2e_tests ]] && continue
  run "$b"
done
run e2e_tests OVLEN_E2E_TRANSPORT=embedded
run e2e_tests:daemon OVLEN_E2E_TRANSPORT=daemon
echo "valgrind took $(( $(date +%s) - start )) s"
exit $status
