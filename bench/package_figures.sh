#!/usr/bin/env bash
# Figures of the Debian package as released (xz): package size, installed
# size, and the systemd-analyze exposure of the system unit beside the same
# command in an unhardened unit, all from one run.
#
#   bench/package_figures.sh [BUILD_DIR]
set -euo pipefail
build="${1:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$work" >/dev/null
deb="$(ls "$work"/brackenwatch-agent_*_amd64.deb)"
dbgsym="$(ls "$work"/brackenwatch-agent-dbgsym_*_amd64.ddeb)"
root="$work/root"
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
dpkg -x "$deb" "$root"
printf '[Service]\nExecStart=/usr/lib/brackenwatch-agent/brackenwatch-agent service\n' >"$root/lib/systemd/system/bw-unhardened.service"
exposure() { systemd-analyze security --offline=yes --root="$root" "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \(.*\)/\1/p'; }

printf '%-44s %s\n' "package ($(basename "$deb"))" "$(stat -c %s "$deb") bytes"
printf '%-44s %s\n' "debug symbols ($(basename "$dbgsym"))" "$(stat -c %s "$dbgsym") bytes"
printf '%-44s %s\n' "Installed-Size" "$(dpkg-deb --field "$deb" Installed-Size) KiB"
printf '%-44s %s\n' "executable (stripped)" "$(stat -c %s "$root/usr/lib/brackenwatch-agent/brackenwatch-agent") bytes"
printf '%-44s %s\n' "executable in the build folder (debug info)" "$(stat -c %s "$build/brackenwatch-agent") bytes"
printf '%-44s %s\n' "exposure: brackenwatch-agent.service" "$(exposure brackenwatch-agent.service)"
printf '%-44s %s\n' "exposure: unhardened unit, same command" "$(exposure bw-unhardened.service)"
