#!/usr/bin/env bash
# The bench command: installs what is missing (scripts/setup.sh), builds the
# release preset, runs every benchmark program (build/release/bin/bench_*)
# with repetitions and JSON output, and prints one table of medians: each
# scenario's figure beside the baseline measured in the same run, their
# ratio, and the aim set for it (scripts/bench_report.py makes the table).
#
#   scripts/bench.sh                                  # everything
#   BENCH_REPETITIONS=3 scripts/bench.sh              # fewer repetitions
#   scripts/bench.sh --benchmark_filter=Subscribe     # extra flags go to every program
#   BENCH_CPUS=4,5 scripts/bench.sh                   # pin to these CPUs (default 2,3)
#   BENCH_CPUS= scripts/bench.sh                      # no pinning
#   BENCH_NATS_CPUS=2-9 scripts/bench.sh              # pin bench_nats (default: not pinned)
#
# bench_nats (built with libnats) starts a nats-server and a daemon of its
# own and publishes 1e6 messages/s: its children inherit the pinning, so it
# runs on BENCH_NATS_CPUS, by default unpinned.
#
# Each program runs pinned with taskset to BENCH_CPUS (where taskset is
# available; the table says whether it was), so that a benchmark and its
# peer threads stay on the same CPUs from one repetition to the next. The
# table shows each ratio's spread over the repetitions; a row whose spread
# is wider than its margin to the aim says "unsure".
# The JSON files stay in build/release/bench-results/. Benchmarks are noisy
# on a shared machine: read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${BENCH_REPETITIONS:-5}"
jobs="${OVLEN_JOBS:-8}"
build_dir=build/release
results="$build_dir/bench-results"
cpus="${BENCH_CPUS-2,3}"

scripts/setup.sh

echo "=== release: configure and build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

mkdir -p "$results"
rm -f "$results"/*.json
programs=("$build_dir"/bin/bench_*)
if [ ! -x "${programs[0]}" ]; then
  echo "bench: no benchmark programs in $build_dir/bin (is Google Benchmark installed?)" >&2
  exit 1
fi

pin=()
pinned="not pinned"
if [ -n "$cpus" ]; then
  if command -v taskset >/dev/null 2>&1 && taskset -c "$cpus" true 2>/dev/null; then
    pin=(taskset -c "$cpus")
    pinned="pinned with taskset to CPUs $cpus"
  else
    pinned="not pinned (taskset missing or CPUs $cpus refused)"
  fi
fi
echo "=== benchmarks: $pinned"

failed=()
for program in "${programs[@]}"; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  echo "=== $name: running ($repetitions repetitions)"
  start=$SECONDS
  program_pin=("${pin[@]}")
  if [ "$name" = bench_nats ]; then
    program_pin=()
    if [ -n "${BENCH_NATS_CPUS:-}" ] && command -v taskset >/dev/null 2>&1; then
      program_pin=(taskset -c "$BENCH_NATS_CPUS")
    fi
  fi
  if "${program_pin[@]}" "$program" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
      --benchmark_format=json --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      "$@" >/dev/null; then
    echo "    done in $((SECONDS - start)) s"
  else
    echo "    $name failed" >&2
    failed+=("$name")
  fi
done

python3 scripts/bench_report.py --pinning "$pinned" "$results"/*.json

if [ ${#failed[@]} -ne 0 ]; then
  echo "bench: failed programs: ${failed[*]}" >&2
  exit 1
fi
