#!/usr/bin/env bash
# The whole test suite: installs what is missing (scripts/setup.sh), then
# configures, builds and runs the tests of each build with warnings as
# errors. With no argument it runs every build: default, asan, tsan, clang
# (clang-14 with its lock analysis, -Wthread-safety) and mingw (the Windows
# build, whose tests run under wine), then the checks beyond the builds' own
# tests:
#   consumer, consumer-mingw  a project outside the tree against the
#                             installed library (scripts/consumer.sh)
#   fuzz                      every fuzz target for 30 s (scripts/fuzz.sh --ci)
#   valgrind                  the batcher and end-to-end tests under memcheck
#                             (scripts/valgrind.sh)
#   hostile                   hostile clients against the daemon beside a good
#                             one, the default build (scripts/hostile.sh)
#   docs                      the README against the default build: every
#                             program's options both ways and each sample
#                             output by its lines (scripts/check_readme_*.py;
#                             the minimal add-in is checked by consumer)
#
#   scripts/test.sh                 # everything
#   scripts/test.sh default tsan    # some builds
#   scripts/test.sh consumer        # one check
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default docs asan tsan clang mingw consumer consumer-mingw fuzz valgrind hostile)
jobs="${OVLEN_JOBS:-$(nproc)}"

scripts/setup.sh

wine_prefix=""
cleanup() { if [ -n "$wine_prefix" ]; then rm -rf "$wine_prefix"; fi; }
trap cleanup EXIT

failed=()
passed=()
for preset in "${presets[@]}"; do
  case "$preset" in
    consumer | consumer-mingw)
      echo "=== $preset"
      if scripts/consumer.sh "$([ "$preset" = consumer ] && echo default || echo mingw)"; then
        passed+=("$preset")
      else
        failed+=("$preset")
      fi
      continue
      ;;
    docs)
      echo "=== docs"
      [ -f build/default/CMakeCache.txt ] || cmake --preset default -DOVLEN_WERROR=ON >/dev/null
      if cmake --build --preset default -j "$jobs" >/dev/null && python3 -m unittest discover -s tests/docs -q &&
         python3 scripts/check_readme_options.py && python3 scripts/check_readme_samples.py; then
        passed+=("$preset")
      else
        failed+=("$preset")
      fi
      continue
      ;;
    fuzz | valgrind | hostile)
      echo "=== $preset"
      if { [ "$preset" = fuzz ] && scripts/fuzz.sh --ci; } || { [ "$preset" = valgrind ] && scripts/valgrind.sh; } ||
         { [ "$preset" = hostile ] && scripts/hostile.sh; }; then
        passed+=("$preset")
      else
        failed+=("$preset")
      fi
      continue
      ;;
  esac
  echo "=== $preset: configure and build"
  if [ "$preset" = mingw ]; then
    # A fresh wine prefix, quiet, with no display needed.
    wine_prefix="$(mktemp -d /tmp/ovlen-wine.XXXXXX)"
    export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export DISPLAY=
    # Build the prefix once, before the tests start wine in parallel.
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  cmake --preset "$preset" -DOVLEN_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  if ctest --preset "$preset" -j "$jobs"; then
    passed+=("$preset")
  else
    failed+=("$preset")
  fi
done

echo "=== builds passed: ${passed[*]:-none}; failed: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
