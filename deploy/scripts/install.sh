#!/bin/sh
# Installs the Brackenwatcher agent as a systemd user service for the current
# user: writes ~/.config/systemd/user/brackenwatch-agent.service running
# `brackenwatch-agent run`, enables and starts it, and prints the unit's path.
#
#   install.sh [--binary PATH]    install (again: changes nothing)
#   install.sh --uninstall        stop, disable and remove the unit
#
# Never needs root; refuses when systemd does not run for this user.
set -eu

unit_name=brackenwatch-agent.service
marker="# Written by brackenwatch-agent install.sh; removed by install.sh --uninstall."

say() { printf '%s\n' "$*"; }
fail() {
  printf 'install.sh: %s\n' "$*" >&2
  exit 1
}

usage() {
  say "usage: install.sh [--binary PATH] | --uninstall"
}

binary=""
uninstall=false
while [ $# -gt 0 ]; do
  case "$1" in
    --binary)
      [ $# -ge 2 ] || fail "--binary needs a path"
      binary="$2"
      shift 2
      ;;
    --uninstall)
      uninstall=true
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done

[ -n "${HOME:-}" ] || fail "HOME is not set"
case "${XDG_CONFIG_HOME:-}" in
  /*) config_home="$XDG_CONFIG_HOME" ;;
  *) config_home="$HOME/.config" ;;
esac
unit_dir="$config_home/systemd/user"
unit_path="$unit_dir/$unit_name"

command -v systemctl >/dev/null 2>&1 || fail "systemctl not found: this script needs systemd"
if ! systemctl --user show-environment >/dev/null 2>&1; then
  fail "systemd is not running for user $(id -un) (no user manager reachable); run \`brackenwatch-agent run\` yourself or log in to a systemd session"
fi

if $uninstall; then
  if [ ! -e "$unit_path" ]; then
    say "Nothing to remove: $unit_path does not exist."
    exit 0
  fi
  grep -qxF "$marker" "$unit_path" || fail "$unit_path was not written by install.sh; leaving it alone"
  systemctl --user disable --now "$unit_name" >/dev/null 2>&1 || true
  rm -f "$unit_path"
  systemctl --user daemon-reload
  say "Removed the user service: $unit_path"
  say "Your data folder (~/.config/Brackenwatcher) is kept."
  exit 0
fi

# The executable: --binary, else brackenwatch-agent on PATH, else the build
# of the checkout this script sits in.
if [ -z "$binary" ]; then
  if command -v brackenwatch-agent >/dev/null 2>&1; then
    binary="$(command -v brackenwatch-agent)"
  else
    script_dir="$(cd "$(dirname "$0")" && pwd)"
    binary="$script_dir/../../build/brackenwatch-agent"
  fi
fi
if [ ! -f "$binary" ] || [ ! -x "$binary" ]; then
  fail "no executable at $binary (pass --binary PATH)"
fi
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
case "$binary" in
  *[!A-Za-z0-9/._+-]*) fail "unsupported characters in the executable's path: $binary" ;;
esac

unit_text="$marker
[Unit]
Description=Brackenwatcher agent (user service)
Documentation=man:brackenwatch-agent(1)
# Five failed starts within a minute (another agent holding the port, say)
# and systemd gives up until the next explicit start.
StartLimitIntervalSec=60
StartLimitBurst=5

[Service]
# Ready once it serves; a keep-alive while its event loop answers and none of
# its loops is stuck, and without one for a minute systemd starts it anew.
Type=notify
WatchdogSec=60s
ExecStart=$binary run
# An update in tray mode ends with the old agent exiting cleanly: the unit
# then removes what the agent left behind and starts again on the new
# executable, so exactly one agent runs, under this unit.
Restart=always
RestartSec=5s
KillMode=mixed
TimeoutStopSec=20s
NoNewPrivileges=yes
LockPersonality=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native

[Install]
WantedBy=default.target"

changed=false
if [ ! -f "$unit_path" ] || [ "$(cat "$unit_path")" != "$unit_text" ]; then
  if [ -e "$unit_path" ] && ! grep -qxF "$marker" "$unit_path"; then
    fail "$unit_path exists and was not written by install.sh; leaving it alone"
  fi
  mkdir -p "$unit_dir"
  tmp="$unit_path.tmp.$$"
  printf '%s\n' "$unit_text" >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$unit_path"
  changed=true
  systemctl --user daemon-reload
fi

if ! systemctl --user is-enabled --quiet "$unit_name" 2>/dev/null; then
  systemctl --user enable "$unit_name" >/dev/null
fi
if $changed && systemctl --user is-active --quiet "$unit_name" 2>/dev/null; then
  systemctl --user restart "$unit_name"
elif ! systemctl --user is-active --quiet "$unit_name" 2>/dev/null; then
  systemctl --user start "$unit_name"
fi

say "User service installed: $unit_path"
say "  runs:   $binary run"
say "  status: systemctl --user status brackenwatch-agent"
say "  logs:   journalctl --user -u brackenwatch-agent"
say "It runs while you are logged in; \`loginctl enable-linger\` keeps it running after logout."
