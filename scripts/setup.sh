#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need. Idempotent: installs only what is missing. When not run as root it
# prints the command to run instead and fails if anything is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  googletest            # GoogleTest/GoogleMock sources, built by each preset
  libbenchmark-dev      # Google Benchmark
  libspdlog-dev libfmt-dev
  libasio-dev           # the local-socket and named-pipe I/O (standalone Asio)
  libmsgpack-cxx-dev    # the wire format (header-only, used without Boost)
  python3-msgpack       # the Python example client
  g++-mingw-w64-x86-64  # Windows cross build
  wine wine64           # runs the Windows build's tests
  clang-14 libclang-rt-14-dev  # the fuzz targets (libFuzzer, ASan, UBSan), the clang build's lock analysis
  valgrind              # the memcheck pass
  dpkg-dev              # cpack's Debian package (dpkg-shlibdeps)
  doxygen               # the API reference (HTML from the public headers)
  libnats-dev           # the daemon's NATS source (the C client)
  libzmq3-dev           # the async benchmark's ZeroMQ PUSH/PULL baseline
  nats-server           # the NATS tests and the demo's own bus
  tmux                  # the live view's test in a real terminal
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

cmd="apt-get install -y ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}"
  echo "setup: run: sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive $cmd"
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Refresh the package lists when they are missing or a day old.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages' -mtime -1 2>/dev/null | head -1)" ]; then
  apt-get update -q
fi
$cmd -q || { apt-get update -q && $cmd -q; }
echo "setup: done"
