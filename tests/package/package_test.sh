#!/usr/bin/env bash
# Checks of the Debian package, its units and its scripts, one per ctest test:
#
#   package_test.sh CHECK SOURCE_DIR BUILD_DIR WORK_DIR VERSION AGENT
#
# CHECK is build, contents, lintian, units, unpacked, maintainer-scripts,
# enablement, install-script, system-command, system-files, logrotate or
# capabilities. Exit 77 (skipped) when a tool
# the check needs is missing; no service manager needs to run.
set -euo pipefail

check="$1"
source_dir="$2"
build_dir="$3"
work="$4"
version="$5"
agent="$6"

deb="$work/brackenwatch-agent_${version}_amd64.deb"
dbgsym="$work/brackenwatch-agent-dbgsym_${version}_amd64.ddeb"
failures=0

skip() {
  echo "SKIP: $*"
  exit 77
}
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
}
need_package() {
  [ -f "$deb" ] || skip "no package at $deb (package.build did not make one)"
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() { # what, expected, actual
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
}
expect_contains() { # what, haystack, needle
  if ! grep -qF -- "$3" <<<"$2"; then
    fail "$1: [$3] not in [$2]"
  fi
}
expect_lacks() { # what, haystack, needle
  if grep -qF -- "$3" <<<"$2"; then
    fail "$1: [$3] should not be in [$2]"
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "ok"
  exit 0
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# A stand-in command on PATH that logs "name args" to $scratch/calls and
# then runs the shell snippet given.
stand_in() { # name, snippet
  mkdir -p "$scratch/bin"
  printf '#!/usr/bin/env bash\necho "%s $*" >>"%s/calls"\n%s\n' "$1" "$scratch" "${2:-}" >"$scratch/bin/$1"
  chmod 0755 "$scratch/bin/$1"
}
calls() { cat "$scratch/calls" 2>/dev/null || true; }

# Unpacks the package into a root that also holds the host's own units (the
# targets the package's units name).
unpack_root() {
  local root="$scratch/root"
  mkdir -p "$root/lib/systemd" "$root/usr/lib/systemd"
  cp -a /lib/systemd/system "$root/lib/systemd/"
  [ ! -d /usr/lib/systemd/user ] || cp -a /usr/lib/systemd/user "$root/usr/lib/systemd/"
  dpkg -x "$deb" "$root"
  echo "$root"
}

# The file tree below a folder with contents and times, to prove that
# something changed nothing.
snapshot() {
  (cd "$1" && find . -type d -printf '%p d %m\n' -o -printf '%p %y %m %s %i %T@ %l\n' | sort)
}

case "$check" in

build)
  need cpack dpkg-deb dpkg-shlibdeps file objcopy readelf
  rm -rf "$work"
  mkdir -p "$work"
  # The build folder's own install rules and files: nothing is rebuilt.
  # gzip keeps this quick; release packages use xz.
  cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/cpack" \
    -D CPACK_OUTPUT_FILE_PREFIX="$work" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 ||
    {
      cat "$work/cpack.log"
      exit 1
    }
  rm -rf "$work/cpack"
  [ -f "$deb" ] || fail "no $deb"
  [ -f "$dbgsym" ] || fail "no $dbgsym"
  finish
  ;;

contents)
  need dpkg-deb readelf
  need_package
  # Every file and link of the package is in the README's table, and every
  # path of that table is in the package.
  listed="$(grep -o '^| `/[^`]*`' "$source_dir/README.md" | sed 's/^| `\(.*\)`$/\1/' | sort)"
  shipped="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's#^\./#/#' | sort)"
  [ -n "$listed" ] || fail "README lists no installed paths"
  expect_eq "installed paths (README vs package)" "$listed" "$shipped"

  info="$(dpkg-deb --info "$deb")"
  field() { dpkg-deb --field "$deb" "$1"; }
  expect_eq Package brackenwatch-agent "$(field Package)"
  expect_eq Version "$version" "$(field Version)"
  expect_eq Architecture amd64 "$(field Architecture)"
  expect_eq Section admin "$(field Section)"
  expect_eq Recommends "curl, libnftables1, nftables" "$(field Recommends)"
  for dependency in adduser libc6; do
    expect_contains Depends "$(field Depends)" "$dependency"
  done
  # The HTTP layer is linked in, and so are the C++ runtime and OpenSSL
  # (except in the sanitizer trees, which keep the shared libraries); a
  # shared library the executable needs is a dependency.
  linked_in=(libcpp-httplib zlib1g libbrotli)
  needed="$(readelf -d "$build_dir/brackenwatch-agent")"
  if grep -q 'NEEDED.*libstdc++' <<<"$needed"; then
    expect_contains Depends "$(field Depends)" libstdc++6
  else
    linked_in+=(libstdc++6 libgcc-s1)
  fi
  if grep -q 'NEEDED.*libssl' <<<"$needed"; then
    expect_contains Depends "$(field Depends)" libssl3
  else
    linked_in+=(libssl3)
  fi
  for dependency in "${linked_in[@]}"; do
    expect_lacks Depends "$(field Depends)" "$dependency"
  done
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  [ "$(field Installed-Size)" -gt 0 ] || fail "no Installed-Size"
  for script in postinst prerm postrm conffiles; do
    expect_contains "control archive" "$info" " $script"
  done
  # The README's words about the package are the package's.
  readme="$(tr '\n' ' ' <"$source_dir/README.md")"
  expect_contains README "$readme" "architecture \`amd64\`, section \`admin\`"
  expect_contains README "$readme" "depends on \`adduser\`"
  expect_contains README "$readme" "recommends \`curl\`"
  # The agent's version is the package's, also in its changelog.
  expect_contains "agent version" "$(HOME="$scratch" "$agent" version 2>&1)" "Brackenwatcher Agent $version (protocol v2)"

  mkdir -p "$scratch/x" "$scratch/control"
  dpkg-deb -x "$deb" "$scratch/x"
  dpkg-deb -e "$deb" "$scratch/control"
  expect_eq conffiles /etc/logrotate.d/brackenwatch-agent "$(cat "$scratch/control/conffiles")"
  expect_eq "changelog top" "brackenwatch-agent ($version) unstable; urgency=medium" \
    "$(gzip -dc "$scratch/x/usr/share/doc/brackenwatch-agent/changelog.gz" | head -n 1)"

  # Stripped, with a link to its debug symbols, which the dbgsym package
  # holds under the build id.
  exe="$scratch/x/usr/lib/brackenwatch-agent/brackenwatch-agent"
  sections="$(readelf -S -W "$exe")"
  expect_lacks "executable sections" "$sections" ".debug_info"
  expect_lacks "executable sections" "$sections" ".symtab"
  expect_contains "executable sections" "$sections" ".gnu_debuglink"
  build_id="$(readelf -n "$exe" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
  [ -n "$build_id" ] || fail "no build id"
  debug_file="./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  expect_contains "dbgsym contents" "$(dpkg-deb --contents "$dbgsym")" "$debug_file"
  finish
  ;;

lintian)
  need lintian
  need_package
  # Tags that are accepted, each for a stated reason:
  #  embedded-library: SQLite is linked statically into the executable (one
  #    file to copy, to self-update and to run under a read-only system).
  allowed='embedded-library'
  lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1 || true
  cat "$scratch/lintian.out"
  if grep -E '^(E|W): ' "$scratch/lintian.out" | grep -vE ": ($allowed)( |$)" >"$scratch/bad"; then
    fail "lintian errors or warnings:"
    cat "$scratch/bad"
  fi
  finish
  ;;

units)
  need systemd-analyze dpkg
  need_package
  [ -d /lib/systemd/system ] || skip "no systemd units on this machine to verify against"
  root="$(unpack_root)"
  # The oneshot names systemctl, which another package ships.
  mkdir -p "$root/bin"
  printf '#!/bin/sh\n' >"$root/bin/systemctl"
  chmod 0755 "$root/bin/systemctl"
  # The man pages the units name must be the package's.
  export MANPATH="$root/usr/share/man"
  man_check=()
  command -v man >/dev/null 2>&1 || man_check=(--man=no)
  for unit in brackenwatch-agent.service brackenwatch-agent-update.path brackenwatch-agent-update.service; do
    if ! out="$(systemd-analyze verify "${man_check[@]}" --root="$root" "/lib/systemd/system/$unit" 2>&1)" || [ -n "$out" ]; then
      fail "verify $unit: $out"
    fi
  done
  # The user unit: as a unit file under the root, and in the user
  # manager's terms (which take no root) with its command under the root.
  if ! out="$(systemd-analyze verify "${man_check[@]}" --root="$root" /usr/lib/systemd/user/brackenwatch-agent.service 2>&1)" || [ -n "$out" ]; then
    fail "verify user unit: $out"
  fi
  mkdir -p "$scratch/user" "$scratch/runtime"
  sed "s#^ExecStart=/#ExecStart=$root/#" "$root/usr/lib/systemd/user/brackenwatch-agent.service" \
    >"$scratch/user/brackenwatch-agent.service"
  if ! out="$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify "${man_check[@]}" "$scratch/user/brackenwatch-agent.service" 2>&1)" ||
    [ -n "$out" ]; then
    fail "verify --user: $out"
  fi

  # Exposure of the system unit beside the same command in an unhardened
  # unit.
  exposure() { systemd-analyze security --offline=yes --root="$root" "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
  printf '[Service]\nExecStart=/usr/lib/brackenwatch-agent/brackenwatch-agent service\n' >"$root/lib/systemd/system/bw-unhardened.service"
  hardened="$(exposure brackenwatch-agent.service)"
  unhardened="$(exposure bw-unhardened.service)"
  echo "exposure: brackenwatch-agent.service $hardened, unhardened unit $unhardened"
  if [ -z "$hardened" ] || [ -z "$unhardened" ]; then
    fail "no exposure figure"
  elif ! awk -v h="$hardened" -v u="$unhardened" 'BEGIN { exit !(h <= 3.0 && h < u) }'; then
    fail "exposure $hardened (unhardened $unhardened): expected at most 3.0"
  fi

  # The native-response drop-in, shipped as an example, installed as its
  # comment says: still a valid unit, still more contained than none.
  dropin="$root/usr/share/doc/brackenwatch-agent/examples/native-response.conf"
  [ -f "$dropin" ] || fail "the package ships no native-response.conf"
  mkdir -p "$root/etc/systemd/system/brackenwatch-agent.service.d"
  cp "$dropin" "$root/etc/systemd/system/brackenwatch-agent.service.d/"
  if ! out="$(systemd-analyze verify "${man_check[@]}" --root="$root" /lib/systemd/system/brackenwatch-agent.service 2>&1)" || [ -n "$out" ]; then
    fail "verify with the native-response drop-in: $out"
  fi
  with_dropin="$(exposure brackenwatch-agent.service)"
  echo "exposure with the native-response drop-in: $with_dropin"
  if [ -z "$with_dropin" ] || ! awk -v h="$with_dropin" -v u="$unhardened" 'BEGIN { exit !(h < u) }'; then
    fail "exposure with the drop-in $with_dropin (unhardened $unhardened)"
  fi
  finish
  ;;

unpacked)
  need dpkg
  need_package
  root="$scratch/root"
  mkdir -p "$root"
  dpkg -x "$deb" "$root"
  out="$(HOME="$scratch/home" "$root/usr/bin/brackenwatch-agent" version 2>&1)"
  expect_eq "version line" "Brackenwatcher Agent $version (protocol v2)" "$(tail -n 1 <<<"$out")"
  # Every command a unit runs from this package, and the file the path unit
  # watches, is the installed executable.
  for unit in "$root"/lib/systemd/system/* "$root"/usr/lib/systemd/user/*; do
    while IFS= read -r line; do
      path="${line#*=}"
      path="${path%% *}"
      case "$path" in
        /usr/lib/brackenwatch-agent/brackenwatch-agent) ;;
        /bin/systemctl) continue ;;
        *) fail "$(basename "$unit"): $line does not name the installed executable" ;;
      esac
      [ -x "$root$path" ] || fail "$(basename "$unit"): $path is not in the package"
    done < <(grep -E '^(ExecStart|PathChanged)=' "$unit")
  done
  grep -q '^ExecStart=/usr/lib/brackenwatch-agent/brackenwatch-agent service$' "$root/lib/systemd/system/brackenwatch-agent.service" ||
    fail "the system unit does not run \`brackenwatch-agent service\`"
  grep -q '^ExecStart=/usr/lib/brackenwatch-agent/brackenwatch-agent run$' "$root/usr/lib/systemd/user/brackenwatch-agent.service" ||
    fail "the user unit does not run \`brackenwatch-agent run\`"
  grep -q '^ReadWritePaths=/usr/lib/brackenwatch-agent$' "$root/lib/systemd/system/brackenwatch-agent.service" ||
    fail "the system unit cannot replace its executable"
  finish
  ;;

maintainer-scripts)
  need dpkg-deb
  need_package
  dpkg-deb -e "$deb" "$scratch/control"
  root="$scratch/root"
  mkdir -p "$root/run/systemd/system"
  state="$scratch/state"
  mkdir -p "$state"
  stand_in getent "[ -e '$state/user' ]"
  stand_in adduser "touch '$state/user'"
  stand_in chown ""
  stand_in dpkg-statoverride 'case "$1" in --list) [ -e "'"$state"'/override" ] && printf "%s %s 755 %s\n" "$(cat "'"$state"'/override")" "$(cat "'"$state"'/override")" "$2" ;; --update) echo "$3" >"'"$state"'/override" ;; --remove) rm -f "'"$state"'/override" ;; esac'
  stand_in deb-systemd-helper 'case "$1" in --quiet) [ -e "'"$state"'/enabled" ] ;; esac'
  stand_in deb-systemd-invoke ""
  stand_in systemctl ""
  run() { # script, args...
    local script="$1"
    shift
    : >"$scratch/calls"
    DPKG_ROOT="$root" PATH="$scratch/bin:$PATH" sh -e "$scratch/control/$script" "$@"
  }
  data="$root/var/lib/Brackenwatcher"

  # A first installation makes the user, the data folder and the override,
  # and neither enables nor starts a service.
  run postinst configure ""
  expect_contains "install" "$(calls)" "adduser --quiet --system --group --no-create-home --home /var/lib/Brackenwatcher"
  expect_contains "install" "$(calls)" "dpkg-statoverride --update --add brackenwatch brackenwatch 0755 /usr/lib/brackenwatch-agent"
  expect_contains "install" "$(calls)" "systemctl --system daemon-reload"
  expect_lacks "install" "$(calls)" "deb-systemd-invoke"
  expect_lacks "install" "$(calls)" "deb-systemd-helper enable"
  expect_eq "data folder mode" 750 "$(stat -c %a "$data")"

  # Reconfiguring changes neither the user nor the override; an upgrade
  # restarts the service only if it runs, and keeps an admin's enablement.
  touch "$state/enabled"
  run postinst configure 0.5.0
  expect_lacks "upgrade" "$(calls)" "adduser"
  expect_lacks "upgrade" "$(calls)" "dpkg-statoverride --update"
  expect_contains "upgrade" "$(calls)" "deb-systemd-invoke try-restart brackenwatch-agent.service"
  expect_contains "upgrade" "$(calls)" "deb-systemd-helper enable brackenwatch-agent.service"

  # A drop-in that runs the service as root gives the executable's folder to
  # root; without it the folder goes back to the service's user.
  dropins="$root/etc/systemd/system/brackenwatch-agent.service.d"
  mkdir -p "$dropins"
  printf '[Service]\nUser=root\n' >"$dropins/native-response.conf"
  run postinst configure 0.6.0
  expect_contains "drop-in" "$(calls)" "dpkg-statoverride --remove /usr/lib/brackenwatch-agent"
  expect_contains "drop-in" "$(calls)" "dpkg-statoverride --update --add root root 0755 /usr/lib/brackenwatch-agent"
  run postinst configure 0.6.0
  expect_lacks "drop-in, again" "$(calls)" "dpkg-statoverride --update"
  rm "$dropins/native-response.conf"
  run postinst configure 0.6.0
  expect_contains "drop-in gone" "$(calls)" "dpkg-statoverride --update --add brackenwatch brackenwatch 0755 /usr/lib/brackenwatch-agent"

  run prerm upgrade 0.7.0
  expect_lacks "prerm upgrade" "$(calls)" "stop"
  run prerm remove
  expect_contains "prerm remove" "$(calls)" "deb-systemd-invoke stop brackenwatch-agent.service"

  # remove keeps the data; purge deletes it and the override.
  echo '{}' >"$data/config.json"
  run postrm remove
  [ -f "$data/config.json" ] || fail "remove deleted the data"
  run postrm purge
  [ ! -e "$data" ] || fail "purge kept the data"
  [ ! -e "$state/override" ] || fail "purge kept the override"
  expect_contains "purge" "$(calls)" "deb-systemd-helper purge brackenwatch-agent.service"
  finish
  ;;

enablement)
  # The maintainer scripts with the real deb-systemd-helper and
  # dpkg-statoverride against a throwaway root (DPKG_ROOT). adduser and
  # getent ignore DPKG_ROOT, so they are stand-ins, and the user they make
  # lives in a copy of the user database mounted over the system's in a
  # mount namespace of this check's own (chown and dpkg-statoverride look
  # the user up there).
  need dpkg-deb deb-systemd-helper dpkg-statoverride unshare
  need_package
  [ "$(id -u)" = 0 ] || skip "needs root, for a mount namespace"
  unshare -m true 2>/dev/null || skip "the kernel refuses a mount namespace"
  status=0
  unshare -m --propagation private bash "$0" enablement-in-namespace "$source_dir" "$build_dir" "$work" "$version" \
    "$agent" || status=$?
  exit "$status"
  ;;

enablement-in-namespace)
  dpkg-deb -e "$deb" "$scratch/control"
  root="$scratch/root"
  mkdir -p "$root/var/lib/dpkg"
  : >"$root/var/lib/dpkg/statoverride"
  install_files() { dpkg-deb -x "$deb" "$root"; }
  remove_files() { dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | (cd "$root" && xargs rm -f); }
  cp /etc/passwd "$scratch/passwd"
  cp /etc/group "$scratch/group"
  mount --bind "$scratch/passwd" /etc/passwd
  mount --bind "$scratch/group" /etc/group
  stand_in getent "grep -q \"^\$2:\" '$scratch/passwd'"
  stand_in adduser "echo 'brackenwatch:x:64901:64901::/var/lib/Brackenwatcher:/usr/sbin/nologin' >>'$scratch/passwd'
echo 'brackenwatch:x:64901:' >>'$scratch/group'"
  output="$scratch/output"
  run() { # script, args...
    local script="$1"
    shift
    : >"$scratch/calls"
    DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=brackenwatch-agent DPKG_MAINTSCRIPT_NAME="$script" \
      PATH="$scratch/bin:$PATH" sh -e "$scratch/control/$script" "$@" >>"$output" 2>&1 ||
      fail "$script $*: exit $? ($(cat "$output"))"
  }
  unit=brackenwatch-agent.service
  wants="$root/etc/systemd/system/multi-user.target.wants/$unit"
  mask="$root/etc/systemd/system/$unit"
  state="$root/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also"
  data="$root/var/lib/Brackenwatcher"

  # A first installation enables nothing (and says nothing about links).
  install_files
  run postinst configure ""
  [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "a first installation enabled $unit"
  expect_lacks "first installation output" "$(cat "$output")" "Created symlink"
  [ -f "$state" ] || fail "no record of $unit's links for a later purge"
  expect_eq "data folder owner" "brackenwatch 750" "$(stat -c '%U %a' "$data")"
  expect_contains "statoverride" "$(cat "$root/var/lib/dpkg/statoverride")" "brackenwatch brackenwatch 755 /usr/lib/brackenwatch-agent"

  # With the native-response drop-in in place, the executable's folder and
  # the executable are root's: an executable the service's user wrote (a
  # self-update) is replaced by root's copy of it. Without the drop-in the
  # folder is the user's again.
  exe="$root/usr/lib/brackenwatch-agent/brackenwatch-agent"
  dropins="$root/etc/systemd/system/brackenwatch-agent.service.d"
  mkdir -p "$dropins"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/brackenwatch-agent/examples/native-response.conf \
    >"$dropins/native-response.conf"
  cp "$exe" "$scratch/exe"
  chown brackenwatch: "$exe"
  run postinst configure 0.6.0
  expect_contains "statoverride with the drop-in" "$(cat "$root/var/lib/dpkg/statoverride")" "root root 755 /usr/lib/brackenwatch-agent"
  expect_eq "folder with the drop-in" "root 755" "$(stat -c '%U %a' "$root/usr/lib/brackenwatch-agent")"
  expect_eq "executable with the drop-in" "root 755" "$(stat -c '%U %a' "$exe")"
  cmp -s "$exe" "$scratch/exe" || fail "the executable changed its content"
  expect_eq "files in the folder" "brackenwatch-agent" "$(ls -A "$root/usr/lib/brackenwatch-agent")"
  rm "$dropins/native-response.conf"
  run postinst configure 0.6.0
  expect_contains "statoverride without the drop-in" "$(cat "$root/var/lib/dpkg/statoverride")" "brackenwatch brackenwatch 755 /usr/lib/brackenwatch-agent"
  expect_eq "folder without the drop-in" "brackenwatch 755" "$(stat -c '%U %a' "$root/usr/lib/brackenwatch-agent")"

  # An upgrade keeps a disabled service disabled...
  run prerm upgrade 0.7.0
  install_files
  run postinst configure 0.6.0
  [ ! -L "$wants" ] || fail "an upgrade enabled the disabled $unit"

  # ...and an enabled one enabled, also when its link went missing with
  # the old unit file (the recorded state says it was enabled).
  mkdir -p "$(dirname "$wants")"
  ln -s "/lib/systemd/system/$unit" "$wants"
  run postinst configure 0.6.0
  [ -L "$wants" ] || fail "an upgrade disabled the enabled $unit"
  expect_contains "recorded links" "$(cat "$state")" "/etc/systemd/system/multi-user.target.wants/$unit"

  # remove keeps the data and masks the unit it took away; installing
  # again lifts the mask and keeps the admin's choice.
  run prerm remove
  remove_files
  run postrm remove
  [ -d "$data" ] || fail "remove deleted the data"
  [ "$(readlink "$mask")" = /dev/null ] || fail "remove did not mask $unit"
  install_files
  run postinst configure 0.6.0
  [ ! -L "$mask" ] || fail "installing again left $unit masked"
  [ -L "$wants" ] || fail "installing again lost the admin's enablement"

  # purge takes everything away: links, records, mask, data, override.
  run prerm remove
  remove_files
  run postrm remove
  run postrm purge
  for gone in "$wants" "$mask" "$state" "$data"; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "purge left $gone"
  done
  expect_lacks "statoverride after purge" "$(cat "$root/var/lib/dpkg/statoverride")" "/usr/lib/brackenwatch-agent"
  finish
  ;;

install-script)
  script="$source_dir/deploy/scripts/install.sh"
  home="$scratch/home"
  mkdir -p "$home/.config/systemd/user" "$home/.config/Brackenwatcher" "$home/bin"
  echo "[Unit]" >"$home/.config/systemd/user/other.service"
  echo '{"port": 47601}' >"$home/.config/Brackenwatcher/config.json"
  printf '#!/bin/sh\n' >"$home/bin/brackenwatch-agent"
  chmod 0755 "$home/bin/brackenwatch-agent"
  # A user manager that remembers what it was told.
  manager="$scratch/manager"
  mkdir -p "$manager"
  stand_in systemctl '
[ "$1" = --user ] || exit 3
shift
state="'"$manager"'"
[ ! -e "$state/down" ] || exit 1
case "$1" in
  show-environment | daemon-reload) ;;
  is-enabled) [ -e "$state/enabled" ] ;;
  is-active) [ -e "$state/active" ] ;;
  enable) touch "$state/enabled" ;;
  start | restart) touch "$state/active" ;;
  disable) rm -f "$state/enabled"; [ "${2:-}" != --now ] || rm -f "$state/active" ;;
  *) exit 3 ;;
esac'
  install() { HOME="$home" XDG_CONFIG_HOME="" PATH="$scratch/bin:/usr/bin:/bin" sh "$script" "$@"; }
  unit="$home/.config/systemd/user/brackenwatch-agent.service"
  before="$(snapshot "$home")"

  # Refusals write nothing.
  touch "$manager/down"
  if out="$(install --binary "$home/bin/brackenwatch-agent" 2>&1)"; then
    fail "installed without a user manager"
  fi
  expect_contains "no user manager" "$out" "systemd is not running for user"
  rm "$manager/down"
  if out="$(install --binary "$home/bin/missing" 2>&1)"; then
    fail "installed a missing executable"
  fi
  expect_contains "missing executable" "$out" "no executable at"
  expect_eq "tree after refusals" "$before" "$(snapshot "$home")"
  if [ -n "$(calls | grep -v 'show-environment')" ]; then
    fail "refusals did more than ask for the user manager: $(calls)"
  fi

  # Install: the unit, enable, start, the unit's path.
  : >"$scratch/calls"
  out="$(install --binary "$home/bin/brackenwatch-agent")"
  expect_contains "install output" "$out" "User service installed: $unit"
  [ -f "$unit" ] || fail "no unit at $unit"
  grep -qx "ExecStart=$home/bin/brackenwatch-agent run" "$unit" || fail "unit does not run the agent: $(cat "$unit")"
  expect_contains "install calls" "$(calls)" "systemctl --user enable brackenwatch-agent.service"
  expect_contains "install calls" "$(calls)" "systemctl --user start brackenwatch-agent.service"
  expect_eq "unit mode" 644 "$(stat -c %a "$unit")"

  # Twice: nothing changes, nothing is enabled, started or reloaded again.
  installed="$(snapshot "$home")"
  : >"$scratch/calls"
  install --binary "$home/bin/brackenwatch-agent" >/dev/null
  expect_eq "tree after the second run" "$installed" "$(snapshot "$home")"
  for verb in enable start restart daemon-reload; do
    expect_lacks "second run" "$(calls)" " $verb "
  done

  # The unit is the packaged user unit, for the same executable.
  expect_eq "unit text vs packaged user unit" "$(cat "$source_dir/deploy/systemd/user/brackenwatch-agent.service")" \
    "$(HOME="$scratch/h2" XDG_CONFIG_HOME="" PATH="$scratch/bin:/usr/bin:/bin" sh "$script" --binary "$home/bin/brackenwatch-agent" >/dev/null &&
      grep -v '^# Written by' "$scratch/h2/.config/systemd/user/brackenwatch-agent.service" |
      sed "s#^ExecStart=.* run#ExecStart=/usr/lib/brackenwatch-agent/brackenwatch-agent run#")"

  # A new executable path rewrites the unit and restarts the running service.
  cp -p "$home/bin/brackenwatch-agent" "$home/bin/brackenwatch-agent-2"
  : >"$scratch/calls"
  install --binary "$home/bin/brackenwatch-agent-2" >/dev/null
  grep -qx "ExecStart=$home/bin/brackenwatch-agent-2 run" "$unit" || fail "unit not rewritten"
  expect_contains "new path" "$(calls)" "systemctl --user restart brackenwatch-agent.service"
  rm "$home/bin/brackenwatch-agent-2"
  install --binary "$home/bin/brackenwatch-agent" >/dev/null

  # Uninstall removes what install wrote, nothing else; a second uninstall
  # has nothing to do.
  : >"$scratch/calls"
  out="$(install --uninstall)"
  expect_contains "uninstall output" "$out" "Removed the user service: $unit"
  expect_contains "uninstall calls" "$(calls)" "systemctl --user disable --now brackenwatch-agent.service"
  expect_eq "tree after uninstall" "$before" "$(snapshot "$home")"
  [ ! -e "$manager/enabled" ] && [ ! -e "$manager/active" ] || fail "still enabled or active after uninstall"
  out="$(install --uninstall)"
  expect_contains "second uninstall" "$out" "Nothing to remove"

  # A unit of the same name that the script did not write is left alone.
  echo "[Service]" >"$unit"
  if install --uninstall >/dev/null 2>&1; then fail "removed a foreign unit"; fi
  if install --binary "$home/bin/brackenwatch-agent" >/dev/null 2>&1; then fail "overwrote a foreign unit"; fi
  expect_eq "foreign unit" "[Service]" "$(cat "$unit")"
  finish
  ;;

system-command)
  wrapper="$source_dir/deploy/scripts/brackenwatch-agent-system"
  program_data="$scratch/programdata"
  data="$program_data/Brackenwatcher"
  mkdir -p "$data"
  service_state="$scratch/service"
  mkdir -p "$service_state"
  stand_in systemctl '
case "$1 $*" in
  *bw-isolation-release-*) [ ! -e "'"$service_state"'/timers" ] || cat "'"$service_state"'/timers" ;;
  show*) printf "User=bw-svc\nEnvironment=LANG=C ProgramData='"$program_data"'\n" ;;
  is-active*)
    word=inactive
    [ ! -e "'"$service_state"'/active" ] || word=active
    [ "$2" = --quiet ] || echo "$word"
    [ "$word" = active ] ;;
  restart*) ;;
  *) exit 3 ;;
esac'
  # root, who switches to the service user: the stand-in runs the real
  # agent (the test build, which reaches no real fleet) in its place.
  stand_in id 'case "$1" in -u) echo 0 ;; -un) echo root ;; esac'
  stand_in runuser '
[ "$1" = -u ] && [ "$2" = bw-svc ] && [ "$3" = -- ] || exit 9
shift 3
args=()
for arg in "$@"; do
  [ "$arg" = /usr/lib/brackenwatch-agent/brackenwatch-agent ] && arg="'"$agent"'"
  args+=("$arg")
done
exec "${args[@]}"'
  stand_in curl 'cat >"'"$scratch"'/curl-config"; echo "{\"applying\":true}"'
  system() { PATH="$scratch/bin:/usr/bin:/bin" HOME="$scratch/caller" sh "$wrapper" "$@"; }

  # unenroll runs as the service user on the service's folder, then restarts
  # the running service.
  touch "$service_state/active"
  : >"$scratch/calls"
  system unenroll >/dev/null
  expect_contains "unenroll" "$(calls)" "runuser -u bw-svc -- env HOME=$data BW_DATA_DIR=$data /usr/lib/brackenwatch-agent/brackenwatch-agent unenroll"
  expect_contains "unenroll" "$(calls)" "systemctl restart brackenwatch-agent.service"
  [ -f "$data/config.json" ] || fail "unenroll wrote no config.json in the service's folder"
  [ ! -e "$scratch/caller/.config/Brackenwatcher" ] || fail "the caller's folder was used"

  # A failing enroll (no fleet answers) fails the command and restarts
  # nothing; a token from the environment stays off the command lines.
  : >"$scratch/calls"
  if BW_ORG_TOKEN=COMP-secret-token BW_API_BASE=https://127.0.0.1:9 system enroll -s BWA-key -n node >/dev/null 2>&1; then
    fail "enroll without a fleet succeeded"
  fi
  expect_contains "enroll" "$(calls)" "/usr/lib/brackenwatch-agent/brackenwatch-agent enroll -s BWA-key -n node"
  expect_lacks "enroll" "$(calls)" "COMP-secret-token"
  expect_lacks "enroll" "$(calls)" "systemctl restart"

  # update asks the running service, on its port, with its CA and token;
  # the token goes to curl on standard input only.
  printf '{\n  "port": 47999,\n  "token": "tok-123"\n}' >"$data/config.json"
  : >"$scratch/calls"
  out="$(system update)"
  expect_contains "update answer" "$out" '{"applying":true}'
  config="$(cat "$scratch/curl-config")"
  expect_contains "update request" "$config" 'url = "https://localhost:47999/v1/update"'
  expect_contains "update request" "$config" "cacert = \"$data/certs/bw-local-ca.pem\""
  expect_contains "update request" "$config" 'header = "Authorization: Bearer tok-123"'
  expect_lacks "update argv" "$(calls)" "tok-123"
  rm "$service_state/active"
  if out="$(system update 2>&1)"; then fail "update without a running service succeeded"; fi
  expect_contains "update, service down" "$out" "is not running"

  # status: the service, the isolation it keeps, its table, and the release
  # timer systemd holds for the deadline.
  stand_in nft '[ "$*" = "list table inet brackenwatch_isolation" ] && [ -e "'"$service_state"'/table" ]'
  out="$(system status)"
  expect_eq "status, nothing isolated" "$(printf 'service: inactive\nisolation: none\nisolation table: none\nrelease timer: none')" "$out"
  touch "$service_state/active" "$service_state/table"
  printf '{\n  "isolated": true,\n  "since": "2026-12-17T15:40:00Z",\n  "autoReleaseAt": "2026-12-17T17:40:00Z",\n  "fleetHost": "fleet.example",\n  "priorPolicy": "nftables: table inet brackenwatch_isolation absent"\n}' >"$data/isolation.json"
  printf 'Id=bw-isolation-release-1797529200.timer\nNextElapseUSecRealtime=Thu 2026-12-17 17:40:00 UTC\n' >"$service_state/timers"
  : >"$scratch/calls"
  out="$(system status)"
  expect_eq "status, isolated" "$(printf 'service: active\nisolation: since 2026-12-17T15:40:00Z, released by 2026-12-17T17:40:00Z at the latest (fleet host fleet.example)\nisolation table: inet brackenwatch_isolation loaded\nrelease timer: bw-isolation-release-1797529200.timer, fires at Thu 2026-12-17 17:40:00 UTC')" "$out"
  expect_contains "status asks systemd for the timers" "$(calls)" "systemctl show --property=Id --property=NextElapseUSecRealtime bw-isolation-release-*.timer"
  rm -f "$service_state/active" "$service_state/table" "$service_state/timers" "$data/isolation.json"

  status=0
  system frobnicate >/dev/null 2>&1 || status=$?
  expect_eq "unknown command status" 2 "$status"
  finish
  ;;

system-files)
  # The files release-block and release-isolation change in the service's
  # data folder, with a link planted at every name the command ever used for
  # its temporary files and at the names beside them: nothing outside the
  # folder changes, whether the folder is the service user's (written as
  # that user) or root's (the drop-in; written as root). A path with a
  # control character is refused before anything changes.
  need runuser stat mktemp
  [ "$(id -u)" -eq 0 ] || skip "needs root, to write as another account"
  wrapper="$source_dir/deploy/scripts/brackenwatch-agent-system"
  chmod 0755 "$scratch"
  outside="$scratch/outside"
  mkdir -p "$outside"
  stand_in nft ""
  system() { # service user, command...
    local user="$1"
    shift
    stand_in systemctl '
case "$1" in
  show) printf "User='"$user"'\nEnvironment=ProgramData='"$scratch/programdata"'\n" ;;
  *) exit 3 ;;
esac'
    PATH="$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin" sh "$wrapper" "$@"
  }
  blocks='{"path":"/opt/kept/app","device":1,"inode":2}
{"path":"/opt/lifted/app","device":1,"inode":3}'
  # Fills the data folder for a service run by USER, with the links.
  prepare() { # user
    rm -rf "$scratch/programdata" "$outside"/*
    data="$scratch/programdata/Brackenwatcher"
    mkdir -p "$data/data"
    printf '%s\n' "$blocks" >"$data/data/network-blocks.json"
    echo '{"isolated": true}' >"$data/isolation.json"
    chmod 0600 "$data/data/network-blocks.json" "$data/isolation.json"
    echo kept >"$outside/victim"
    chmod 0644 "$outside/victim"
    for name in data/network-blocks.json.tmp isolation.json.tmp; do
      ln -s "$outside/victim" "$data/$name"
    done
    ln -s "$outside/made-by-root" "$data/data/network-blocks.json.part"
    chown -hR "$1:" "$scratch/programdata"
    chmod 0755 "$scratch/programdata"
    chmod 0750 "$data"
  }
  nothing_outside() { # what
    expect_eq "$1: the file outside" "kept root 644" "$(cat "$outside/victim") $(stat -c '%U %a' "$outside/victim")"
    [ ! -e "$outside/made-by-root" ] || fail "$1: a file was made outside"
  }
  for user in nobody root; do
    prepare "$user"
    system "$user" release-block /opt/lifted/app >/dev/null || fail "$user: release-block failed"
    nothing_outside "$user: release-block"
    expect_eq "$user: record" '{"path":"/opt/kept/app","device":1,"inode":2}' "$(cat "$data/data/network-blocks.json")"
    expect_eq "$user: record file" "f $user 600" \
      "$([ -L "$data/data/network-blocks.json" ] || echo f) $(stat -c '%U %a' "$data/data/network-blocks.json")"
    system "$user" release-isolation >/dev/null || fail "$user: release-isolation failed"
    nothing_outside "$user: release-isolation"
    expect_contains "$user: isolation state" "$(cat "$data/isolation.json")" '"isolated": false'
    expect_eq "$user: isolation file" "f $user 600" \
      "$([ -L "$data/isolation.json" ] || echo f) $(stat -c '%U %a' "$data/isolation.json")"
    # Nothing of the command's own is left behind.
    expect_eq "$user: files left" "" "$(find "$data" -name '.*.??????')"
  done

  # Root does not write in a root's folder that others may change.
  prepare root
  chmod 0777 "$data"
  if system root release-isolation >/dev/null 2>&1; then fail "release-isolation wrote in a folder others may change"; fi
  expect_eq "shared folder: state kept" '{"isolated": true}' "$(cat "$data/isolation.json")"
  nothing_outside "shared folder"

  # The drop-in's check before each start: the executable root runs, and
  # every folder above it, must be root's alone (the same script with the
  # executable's path pointed into this check's folder).
  lib="$scratch/lib/brackenwatch-agent"
  sed "s#^agent=.*#agent=$lib/brackenwatch-agent#" "$wrapper" >"$scratch/checker"
  check_executable() { PATH="$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin" sh "$scratch/checker" check-executable 2>&1; }
  reset_lib() {
    rm -rf "$scratch/lib"
    mkdir -p "$lib"
    chmod 0755 "$scratch/lib" "$lib"
    printf '#!/bin/sh\n' >"$lib/brackenwatch-agent"
    chmod 0755 "$lib/brackenwatch-agent"
  }
  reset_lib
  out="$(check_executable)" || fail "check-executable refused root's executable: $out"
  for change in "chown nobody $lib" "chown nobody $lib/brackenwatch-agent" "chmod 0775 $lib" \
    "chmod 0757 $lib/brackenwatch-agent" "mv $lib/brackenwatch-agent $lib/real && ln -s real $lib/brackenwatch-agent"; do
    reset_lib
    sh -c "$change"
    if out="$(check_executable)"; then
      fail "check-executable let root run an executable after: $change"
    else
      expect_contains "check-executable after $change" "$out" "dpkg-reconfigure brackenwatch-agent"
    fi
  done

  # A path with a line break (which grep would take as two patterns, the
  # second matching every line) or another control character is refused.
  for user in nobody root; do
    for path in "/opt/lifted/app
" "$(printf '/opt/lifted/app\tx')" "$(printf '/opt/lifted/app\033[2J')"; do
      prepare "$user"
      status=0
      out="$(system "$user" release-block "$path" 2>&1)" || status=$?
      expect_eq "$user: status for a path with a control character" 1 "$status"
      expect_contains "$user: refusal" "$out" "control characters"
      expect_eq "$user: record kept" "$blocks" "$(cat "$data/data/network-blocks.json")"
    done
  done
  finish
  ;;

logrotate)
  need logrotate
  dir="$scratch/logs"
  mkdir -p "$dir"
  log="$dir/agent.log"
  sed -e "s#^/var/lib/Brackenwatcher/logs/agent.log #$log #" \
    -e "s#^\tsu .*#\tsu $(id -un) $(id -gn)#" "$source_dir/deploy/logrotate/brackenwatch-agent" >"$scratch/rule"
  grep -qF "$log {" "$scratch/rule" || fail "rule names another path"
  # The agent's way of holding its log: opened once for appending.
  exec 3>>"$log"
  printf 'before 1\nbefore 2\n' >&3
  logrotate -f -s "$scratch/status" "$scratch/rule" || fail "logrotate failed"
  printf 'after\n' >&3
  exec 3>&-
  rotated=("$dir"/agent.log-*)
  [ -f "${rotated[0]}" ] || fail "no rotated file: $(ls "$dir")"
  expect_eq "rotated content" "$(printf 'before 1\nbefore 2')" "$(cat "${rotated[0]}")"
  expect_eq "log after rotation" "after" "$(cat "$log")"
  expect_eq "log size after rotation" 6 "$(stat -c %s "$log")"
  [ ! -e "$log.1" ] || fail "logrotate used the agent's own name agent.log.1"
  finish
  ;;

capabilities)
  # The system service's user and capabilities: a user that is not root,
  # with CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH and no others, sees the
  # executables of root's processes and the owner of a root process's
  # socket; the same user without them sees neither.
  need setpriv curl
  [ "$(id -u)" -eq 0 ] || skip "needs root to take another user's identity"
  nobody=65534
  chmod 0755 "$scratch"
  visible() { # caps..., prints "exe socket" as seen by the agent
    local data="$scratch/data-$#"
    rm -rf "$data"
    mkdir -p "$data"
    echo '{}' >"$data/config.json"
    chown -R "$nobody:$nobody" "$data"
    local caps=()
    [ $# -eq 0 ] || caps=(--inh-caps="$1" --ambient-caps="$1")
    BW_DATA_DIR="$data" BW_TEST_ANY_PORT=1 setpriv --reuid="$nobody" --regid="$nobody" --clear-groups "${caps[@]}" \
      "$agent" run >"$data/out" 2>&1 &
    local agent_pid=$! port=""
    for _ in $(seq 1 200); do
      port="$(sed -n 's#.*INFO  listening on https://127.0.0.1:\([0-9]*\).*#\1#p' "$data/out" | head -n 1)"
      [ -z "$port" ] || break
      sleep 0.1
    done
    [ -n "$port" ] || {
      kill "$agent_pid"
      fail "agent did not start: $(cat "$data/out")"
      return
    }
    # A root process with a connection to the agent.
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; exec sleep 60" &
    local client=$!
    sleep 0.5
    local get=(curl --silent --max-time 10 --cacert "$data/certs/bw-local-ca.pem")
    local processes connections
    processes="$("${get[@]}" "https://localhost:$port/v1/processes?limit=100000")"
    connections="$("${get[@]}" "https://localhost:$port/v1/connections")"
    kill "$agent_pid" "$client"
    wait "$agent_pid" 2>/dev/null || true
    local exe=no socket=no
    # (no grep -q at the end of a pipe: with pipefail, the writer it leaves
    # behind would fail the pipe)
    [ -z "$(grep -oE '\{"pid":[0-9]+,[^}]*\}' <<<"$processes" | grep -F '"user":"root"' | grep -F '"exePath":"/')" ] || exe=yes
    [ -z "$(grep -oE "\\{[^}]*\"remotePort\":${port}[,}][^}]*\\}" <<<"$connections" | grep -F "\"pid\":$client,")" ] || socket=yes
    echo "$exe $socket"
  }
  expect_eq "without capabilities (executable, socket owner)" "no no" "$(visible)"
  expect_eq "with the service's capabilities (executable, socket owner)" "yes yes" "$(visible +sys_ptrace,+dac_read_search)"
  finish
  ;;

*)
  echo "unknown check $check"
  exit 2
  ;;
esac
