#!/usr/bin/env bash
# Installs the Debian packages one configuration needs (only what is missing), then configures and
# builds it. Usage: scripts/setup.sh [debug|asan|release|tsan|fuzz|bench]
# `release` (make run) installs only what building and running the executable needs and builds
# only the executable; the others add what the tests, benchmarks or fuzzers need.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running the product.
product_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libsqlite3-dev libprotobuf-dev protobuf-compiler libboost1.81-dev libssl-dev
  libcurl4-openssl-dev libcrypt-dev libfmt-dev libsystemd-dev zlib1g-dev
  libc-ares-dev libmnl-dev libnl-genl-3-dev libsodium-dev libnghttp2-dev tzdata
  # What a desktop user has: message boxes (zenity) and the default browser (xdg-open).
  zenity xdg-utils
)

# The tests, their build (clang, lld and their sanitizer runtimes; GoogleTest) and the real peers
# they start.
test_packages=(
  clang lld libclang-rt-14-dev gdb libgtest-dev libgmock-dev
  # The Unicode 15.0 database base/text/gen/unicode_tables.py reads (its output is committed).
  unicode-data
  sqlite3 dbus openssl curl python3-aiosmtpd
  dnsmasq-base iproute2 fping python3-websockets python3-protobuf
  # Proxy peers the egress tests start themselves (never as system services).
  tinyproxy microsocks dante-server coturn unbound
  # HTTP/2 peers of the probe client tests: nginx with its http2 module (and the echo module for
  # a slow answer); unbound serves DNS over HTTPS over HTTP/2.
  nginx-light libnginx-mod-http-echo
  # The interop peer of the WireGuard egress tests.
  wireguard-go wireguard-tools
)

# The benchmarks in bench/ (fping is the ICMP reference; nginx serves the bytes the API
# benchmark compares with, started by the benchmark itself; nginx and dnsmasq are the probe
# schedule bench's peers).
bench_packages=(
  libbenchmark-dev nlohmann-json3-dev fping nginx-light dnsmasq-base
)

# The fuzz targets: clang's libFuzzer and sanitizers.
fuzz_packages=(
  clang lld libclang-rt-14-dev
)

config=${1:-asan}
flags=()
target=()
case "$config" in
  debug)   packages=("${product_packages[@]}" "${test_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # clang builds this configuration in about half the time g++ takes (the Beast and Asio
  # templates above all), and its UBSan checks pointer arithmetic too. Line tables are all the
  # sanitizers' reports need, and keep the build a third smaller (the debug configuration has
  # full debug information). The benchmarks are compiled here too (not run), so that a change
  # that breaks one shows in the test build.
  asan)    packages=("${product_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Debug -DQUORVIN_SANITIZE=ON -DQUORVIN_BENCH=ON
                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVIN_LLD=ON
                  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only) ;;
  # The executable alone, without the tests and their packages.
  release) packages=("${product_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVIN_TESTS=OFF)
           target=(--target quorvin-desktop) ;;
  tsan)    packages=("${product_packages[@]}" "${test_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Debug -DQUORVIN_TSAN=ON) ;;
  bench)   packages=("${product_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVIN_BENCH=ON) ;;
  fuzz)    packages=("${product_packages[@]}" "${fuzz_packages[@]}")
           flags=(-DCMAKE_BUILD_TYPE=Debug -DQUORVIN_FUZZ=ON -DQUORVIN_SANITIZE=ON
                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUORVIN_LLD=ON) ;;
  *) echo "setup: unknown configuration $config" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The test peers run only when a test starts them: a service that came with a package installed
  # just now is stopped and disabled (one the machine already had is left alone).
  for pair in tinyproxy:tinyproxy dante-server:danted coturn:coturn unbound:unbound nginx-light:nginx; do
    pkg=${pair%%:*} svc=${pair#*:}
    [[ " ${missing[*]} " == *" $pkg "* ]] || continue
    if command -v systemctl >/dev/null && systemctl is-enabled "$svc" >/dev/null 2>&1; then
      $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
    fi
  done
fi

# A build directory set up with the other compiler is started afresh: on a compiler switch CMake
# drops the cache, and with it every other setting given here.
cache="build/$config/CMakeCache.txt"
if [ -f "$cache" ]; then
  wants_clang=no had_clang=no
  [[ " ${flags[*]} " == *" -DCMAKE_CXX_COMPILER=clang++ "* ]] && wants_clang=yes
  grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache" && had_clang=yes
  [ "$wants_clang" = "$had_clang" ] || rm -rf "build/$config"
fi
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$config" "${target[@]}"
