#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick
# when everything is already there.
set -euo pipefail

packages=(
  g++ make cmake ninja-build pkg-config ca-certificates curl
  libssl-dev libboost1.81-dev libcpp-httplib-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2 chromium libmaxminddb-dev ccache
  dpkg-dev file lintian logrotate systemd
)
# lld links every tree, several times faster than the default linker, and
# orders the agent's start-up code together (src/CMakeLists.txt).
packages+=(lld-19)
# The metrics tests: promtool and a real Prometheus server (prometheus), the
# check of the API's answers against docs/openapi.json (python3-jsonschema),
# and node-exporter as the peer of the metrics benchmark. The packages'
# services are not used; the tests start their own servers.
packages+=(prometheus prometheus-node-exporter python3-jsonschema)
# The soaks' plots (bench/soak.sh; its compressed fault schedule runs among
# the tests).
packages+=(gnuplot-nox)
# Native response on Linux: libnftables (the agent opens it only when the
# switch is on) and nft, the peer of the isolation figures.
packages+=(libnftables-dev nftables)
# Native observation on Linux: sd-bus's header (the agent opens libsystemd
# only when the switch is on), and dbus-daemon and busctl for the tests' own
# private buses and the figures beside busctl.
packages+=(libsystemd-dev dbus-daemon)
# libevent's archives (libevent-dev, which brings libevent_openssl) for the
# server library experiment in bench/ only; the agent does not link it.
packages+=(libevent-dev)
# The sanitizer and fuzz builds (make asan, tsan, fuzz) use clang 19 and its
# runtimes (libFuzzer among them); GCC stays the compiler of the normal build.
if [ "${1:-}" = "--sanitizers" ]; then
  packages+=(clang-19 libclang-rt-19-dev llvm-19)
fi
# npm fetches the pinned IP data packages during the build and the status
# page test's modules; the build also installs the dashboard's pinned packages
# (dashboard/package-lock.json: the bundler, and playwright-core and axe-core
# for its browser test) with npm ci, once per change of the lock file. A Node.js that already brings npm is kept (Debian's npm
# would conflict with it).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
# The status page's browser test drives Chromium through playwright-core.
install_node_modules() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/statuspage"
  if [ ! -d "$dir/node_modules/playwright-core" ]; then
    echo "installing node modules for the status page test"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-package-lock --no-audit --no-fund --silent)
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_node_modules
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the Prometheus server and node-exporter as services that
# listen on every address; the tests and the benchmark start their own on
# loopback, so services this run installed are stopped and disabled again.
if [ -d /run/systemd/system ]; then
  for pkg in prometheus prometheus-node-exporter; do
    if [[ " ${missing[*]} " == *" $pkg "* ]]; then
      $sudo systemctl disable --now "$pkg" >/dev/null 2>&1 || true
    fi
  done
fi
install_node_modules
