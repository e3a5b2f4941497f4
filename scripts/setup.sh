#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need; installs only what is
# missing, so a second run is quick. Needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libfmt-dev libsqlite3-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev
  # Metrics: prometheus-cpp's core for the page; a real Prometheus and promtool for its test.
  prometheus-cpp-dev prometheus
  curl openssl
  influxdb
  # The Debian package and its checks: dpkg-shlibdeps (and file, which CPack runs) for its
  # dependencies, systemd-analyze for the unit.
  dpkg-dev file systemd
  # The replicas test's load balancer; its bench figure too.
  nginx-light
)
# The benchmarks' own tools, only when asked for: scripts/setup.sh bench.
if [ "${1:-}" = bench ]; then
  packages+=(wrk python3)
fi
# The fuzzers' compiler and runtime, only when asked for: scripts/setup.sh fuzz.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
