#!/usr/bin/env bash
# The library as a host project uses it: builds a preset (or reuses its
# build), installs it into a fresh prefix, then configures tests/consumer
# against that prefix twice, with find_package and with pkg-config, builds
# the README's minimal add-in (taken from the README) and a header check each
# time and runs them over the embedded daemon (under wine for the Windows
# build). For the default build it then builds and runs the add-in exactly
# as the README shows, with its CMakeLists and its pkg-config command
# (scripts/check_readme_example.py). Fails on any error.
#
#   scripts/consumer.sh            # the default build
#   scripts/consumer.sh mingw      # the Windows build, run under wine
#
# OVLEN_CONSUMER_PREFIX=DIR installs into DIR and keeps it (it must be empty
# or absent); otherwise the prefix is a temporary directory, removed at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

preset="${1:-default}"
case "$preset" in
  default | mingw) ;;
  *) echo "usage: $0 [default|mingw]" >&2; exit 2 ;;
esac
jobs="${OVLEN_JOBS:-4}"

work="$(mktemp -d /tmp/ovlen-consumer.XXXXXX)"
wine_prefix=""
cleanup() {
  [ -n "$wine_prefix" ] && { WINEPREFIX="$wine_prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$wine_prefix"; }
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${OVLEN_CONSUMER_PREFIX:-}" ]; then
  prefix="$(realpath -m "$OVLEN_CONSUMER_PREFIX")"
  if [ -e "$prefix" ] && [ -n "$(ls -A "$prefix")" ]; then
    echo "$prefix is not empty" >&2
    exit 2
  fi
  mkdir -p "$prefix"
else
  prefix="$work/prefix"
fi

consumer_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix")
run=()
if [ "$preset" = mingw ]; then
  # A fresh wine prefix, quiet, with no display needed; the installed DLLs
  # are found through WINEPATH.
  wine_prefix="$(mktemp -d /tmp/ovlen-wine.XXXXXX)"
  export WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export DISPLAY=
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  consumer_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake")
  run=(wine)
  export WINEPATH="$(winepath -w "$prefix/bin" 2>/dev/null)"
  exe=.exe
else
  exe=""
fi

echo "=== $preset: build"
if [ ! -f "build/$preset/CMakeCache.txt" ]; then
  cmake --preset "$preset" -DOVLEN_WERROR=ON >/dev/null
fi
cmake --build --preset "$preset" -j "$jobs"

echo "=== $preset: install into $prefix"
cmake --install "build/$preset" --prefix "$prefix" >/dev/null
"${run[@]}" "$prefix/bin/ovlen-daemon$exe" --help >/dev/null
echo "--- the installed ovlen-demo"
timeout 120 "${run[@]}" "$prefix/bin/ovlen-demo$exe" --duration 1 --quiet >/dev/null

# The README's add-in, as its section shows it.
python3 scripts/check_readme_example.py --extract-to "$work/addin"
consumer_args+=(-DOVLEN_CONSUMER_EXAMPLE="$work/addin/addin.cpp")

for how in cmake pkg-config; do
  echo "=== $preset: the consumer, found with $how"
  dir="$work/consumer-$how"
  if [ "$how" = pkg-config ]; then
    # Only the installed tree's .pc files, never the machine's.
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
      cmake -S tests/consumer -B "$dir" "${consumer_args[@]}" -DOVLEN_CONSUMER_PKGCONFIG=ON
  else
    cmake -S tests/consumer -B "$dir" "${consumer_args[@]}"
  fi
  cmake --build "$dir" -j "$jobs"
  for program in ovlen-consumer-headers ovlen-consumer-example; do
    echo "--- $program"
    OVLEN_RPC_TRANSPORT=embedded timeout 120 "${run[@]}" "$dir/$program$exe"
  done
done
if [ "$preset" = default ]; then
  echo "=== $preset: the README's minimal add-in, built as it shows"
  python3 scripts/check_readme_example.py --prefix "$prefix"
fi
echo "=== $preset: consumer builds passed"
