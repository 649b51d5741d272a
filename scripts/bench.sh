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
#
# The JSON files stay in build/release/bench-results/. Benchmarks are noisy
# on a shared machine: read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions="${BENCH_REPETITIONS:-5}"
jobs="${OVLEN_JOBS:-8}"
build_dir=build/release
results="$build_dir/bench-results"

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

failed=()
for program in "${programs[@]}"; do
  [ -x "$program" ] || continue
  name="$(basename "$program")"
  echo "=== $name: running ($repetitions repetitions)"
  start=$SECONDS
  if "$program" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
      --benchmark_format=json --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      "$@" >/dev/null; then
    echo "    done in $((SECONDS - start)) s"
  else
    echo "    $name failed" >&2
    failed+=("$name")
  fi
done

python3 scripts/bench_report.py "$results"/*.json

if [ ${#failed[@]} -ne 0 ]; then
  echo "bench: failed programs: ${failed[*]}" >&2
  exit 1
fi
