#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target on its seed corpus.
#   scripts/fuzz.sh [--ci] [--time SECONDS] [--jobs N] [target...]
# --ci: each target for 30 s (default otherwise: 600 s), fails on any finding.
# Targets run at most --jobs (default 4) at a time. The corpora grow under
# build/fuzz/corpus/<target>; findings land in build/fuzz/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=4
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --ci) seconds=30; shift ;;
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n 2,7p "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=(frame variant server client callback)

cmake --preset fuzz -DOVLEN_WERROR=ON >/dev/null
cmake --build --preset fuzz -j 4

bin=build/fuzz/bin
out=build/fuzz
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$bin/make_corpus" "$seeds"

run() {
  local t=$1
  local corpus="$out/corpus/$t" findings="$out/findings/$t" log="$out/fuzz_$t.log"
  mkdir -p "$corpus" "$findings"
  cp -n "$seeds/$t"/* "$corpus"/ 2>/dev/null || true
  # -malloc_limit_mb: a single allocation over 256 MiB is a finding; the
  # decoders never need more than 64 bytes per input byte plus 4 KiB.
  if "$bin/fuzz_$t" -max_total_time="$seconds" -malloc_limit_mb=256 -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$t: $(grep -E '^#[0-9]+.*DONE' "$log" | tail -1)"
  else
    echo "fuzz_$t: FAILED (see $log)"; grep -E 'ERROR|property broken|SUMMARY' "$log" | head -5
    return 1
  fi
}

export -f run
export bin out seeds seconds
start=$(date +%s)
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run {}' || status=1
echo "fuzzing took $(( $(date +%s) - start )) s"
exit $status
