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
#   BENCH_PLACEMENTS=0 scripts/bench.sh               # the wire rows in BENCH_CPUS's pinning only
#
# The wire rows (bench_daemon's synchronous and asynchronous sends, the
# table reply, the slow daemon) run three times, in three placements made
# from the first two CPUs of BENCH_CPUS, A and B: both sides on one CPU
# (taskset -c A); on two CPUs (taskset -c A,B), the scheduler placing the
# threads; and a CPU each (the client's threads on A, the daemon's and the
# echo threads on B: OVLEN_BENCH_CLIENT_CPUS and OVLEN_BENCH_SERVER_CPUS,
# bench_daemon_support.h). A second table gives each wire ratio in the
# three placements and says where they disagree; the main table's wire rows
# are the two-CPU run's.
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

# The wire rows: run in their placements below, not with the rest.
wire_filter='^BM_Daemon(Sync|Async)'
first_cpu=""
second_cpu=""
if [ -n "$cpus" ] && [ "${BENCH_PLACEMENTS:-1}" != 0 ] && [ ${#pin[@]} -ne 0 ]; then
  IFS=, read -r first_cpu second_cpu _ <<<"$cpus"
  case "$first_cpu$second_cpu" in
    *-*) first_cpu="" ;;  # a range: name two CPUs with a comma instead
  esac
  if [ -z "$second_cpu" ] || ! taskset -c "$first_cpu,$second_cpu" true 2>/dev/null; then
    echo "=== wire placements skipped: BENCH_CPUS ($cpus) does not start with two CPUs A,B" >&2
    first_cpu=""
  fi
fi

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
  program_filter=()
  if [ "$name" = bench_daemon ] && [ -n "$first_cpu" ]; then
    program_filter=(--benchmark_filter="-$wire_filter")
  fi
  if "${program_pin[@]}" "$program" --benchmark_repetitions="$repetitions" --benchmark_display_aggregates_only=true \
      --benchmark_format=json --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      "${program_filter[@]}" "$@" >/dev/null; then
    echo "    done in $((SECONDS - start)) s"
  else
    echo "    $name failed" >&2
    failed+=("$name")
  fi
done

placement_args=()
placement_files=()
if [ -n "$first_cpu" ] && [ -x "$build_dir/bin/bench_daemon" ]; then
  mkdir -p "$results/placements"
  rm -f "$results"/placements/*.json
  a="$first_cpu"
  b="$second_cpu"
  for placement in one two each; do
    case $placement in
      one) label="1 CPU ($a)"; run=(taskset -c "$a") ;;
      two) label="2 CPUs ($a,$b)"; run=(taskset -c "$a,$b") ;;
      each) label="a CPU each (client $a, daemon $b)"
        run=(env OVLEN_BENCH_CLIENT_CPUS="$a" OVLEN_BENCH_SERVER_CPUS="$b" taskset -c "$a,$b") ;;
    esac
    out="$results/placements/wire-$placement.json"
    echo "=== bench_daemon wire rows, $label: running ($repetitions repetitions)"
    start=$SECONDS
    if "${run[@]}" "$build_dir/bin/bench_daemon" --benchmark_repetitions="$repetitions" \
        --benchmark_display_aggregates_only=true --benchmark_format=json --benchmark_out="$out" \
        --benchmark_out_format=json "$@" --benchmark_filter="$wire_filter" >/dev/null; then
      echo "    done in $((SECONDS - start)) s"
      placement_args+=(--placement "$label=$out")
      [ $placement = two ] && placement_files+=("$out")
    else
      echo "    bench_daemon ($label) failed" >&2
      failed+=("bench_daemon($placement)")
    fi
  done
fi

python3 scripts/bench_report.py --pinning "$pinned" "${placement_args[@]}" "$results"/*.json "${placement_files[@]}"

if [ ${#failed[@]} -ne 0 ]; then
  echo "bench: failed programs: ${failed[*]}" >&2
  exit 1
fi
