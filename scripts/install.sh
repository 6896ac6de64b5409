#!/usr/bin/env bash
# Installs the built programs where root keeps programs, for a real line or a station that a group
# of users runs. Run it as root, after the build (scripts/run.sh, or cmake --build --preset default
# --target corvane-suite), and again after every rebuild.
#
#   sudo scripts/install.sh [--prefix DIR] [--station DIR] [--group GROUP] [--build DIR] [--component NAME]...
#     --prefix DIR      where the programs go [/opt/corvane]: DIR/bin, the program folder (the
#                       programs, card libraries, plug-ins and data files), and DIR/lib, the
#                       libraries they link; root's, and writable by root alone
#     --station DIR     the station folder [/var/opt/corvane]: what the programs write, the group's
#                       (mode 2770): default.ini, the configurations (*.cfg), log/, drives/ and
#                       backup/, each linked into the program folder where the programs look for it
#     --group GROUP     the group of the line's users [corvane]; make it first (groupadd corvane)
#     --build DIR       the build folder [build]
#     --component NAME  only this part of the build (a program's or library's target, or data);
#                       again for more
# A relative DIR is taken from the folder it is run in. The prefix, the folders above it and those
# in it must be root's and writable by root alone; they are checked before anything changes there.
# A configuration put in the station folder later (a Save As there, scripts/prepare-sim-data.sh)
# is linked into the program folder, and given to the group, by the next run of this script. An
# install replaces the programs' files, which loses their capability: give it again (README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/usage.sh"

prefix=/opt/corvane
station=/var/opt/corvane
group=corvane
build="$root/build"
components=()
# The arguments as the caller typed them: a path from the caller's folder. The station folder's path
# keeps its links, which the set-up follows only where no other user could have put them.
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) needs_value install.sh --prefix "a folder" DIR "${@:2:1}"; shift; prefix=$(realpath -m -- "$1") ;;
    --station) needs_value install.sh --station "a folder" DIR "${@:2:1}"; shift; station=$(realpath -m -s -- "$1") ;;
    --group) needs_value install.sh --group "a group" GROUP "${@:2:1}"; shift; group=$1 ;;
    --build) needs_value install.sh --build "a folder" DIR "${@:2:1}"; shift; build=$(realpath -m -- "$1") ;;
    --component) needs_value install.sh --component "a name" NAME "${@:2:1}"; shift; components+=("$1") ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "install.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
cd "$root"
fail() { echo "install.sh: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "run it as root (sudo scripts/install.sh): the installed programs must be root's, writable by root alone"
prefix=$(realpath -m -- "$prefix")
[ -f "$build/cmake_install.cmake" ] || fail "no build in $build: build first (scripts/run.sh, or cmake --build --preset default --target corvane-suite)"
case "$group" in
  *[!0-9]*) getent group "$group" >/dev/null || fail "no group $group: make it first (groupadd $group) and make the line's users members" ;;
esac
case "$(realpath -m -- "$station")/" in
  "$prefix"/*) fail "the station folder $station lies in the prefix $prefix, which must be root's alone: choose another" ;;
esac

# A program with a capability loads nothing another user may change: the prefix, every folder above
# it (but that a sticky folder of root, such as /tmp, may be writable by others) and every folder in
# it must be root's and writable by root alone, and every link in it root's. Checked before the
# install writes there: another user's folder on the way could lead its files anywhere.
. scripts/lib/trust.sh
root_alone_above "$prefix" ||
  fail "$trust_problem: a program given a capability does not start from $prefix; $trust_fix, or choose another prefix"
if [ -d "$prefix" ]; then
  found=$(find "$prefix" \( -type d \( ! -user 0 -o -perm /022 \) -o -type l ! -user 0 \) -print -quit)
  [ -z "$found" ] || fail "$found in the prefix is $(stat -c 'a %F of uid %u, mode %a' -- "$found"), which others than root may change: a program given a capability does not start from $prefix; remove it or make it root's alone (chown root, chmod go-w), or choose another prefix"
fi

# Root's alone whatever the caller's umask; a file an earlier install left to another user becomes
# root's too. The station folder is set up by corvane-station, which is installed with the rest.
umask 022
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ ${#components[@]} -eq 0 ]; then
  cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || { cat "$log" >&2; fail "cmake --install failed"; }
else
  for component in corvane-platform corvane-station "${components[@]}"; do
    cmake --install "$build" --prefix "$prefix" --component "$component" >"$log" 2>&1 ||
      { cat "$log" >&2; fail "cmake --install of $component failed"; }
  done
fi
for folder in "$prefix/bin" "$prefix/lib" "$prefix/share/corvane"; do
  [ -d "$folder" ] || continue
  chown -R -h root:root "$folder"
  chmod -R go-w "$folder"
done

# The station folder: what the programs write, its group's, as a shared station's folders are
# (docs/shared-stations.md). Its members may put a link, a FIFO or a hard link at any name in it
# and swap it in at any moment, so everything inside it is done by the suite's own code, through
# descriptors, never by name.
. scripts/lib/ini.sh
station_tool="$prefix/bin/corvane-station"
[ -x "$station_tool" ] || fail "$station_tool was not installed: build it first (cmake --build --preset default --target corvane-station)"
station shape "$station" "$group" log/production drives/c/Cor-Image backup || exit 1
if [ -f "$prefix/share/corvane/default.ini" ]; then
  station file create "$station/default.ini" 0660 <"$prefix/share/corvane/default.ini" || exit 1
fi
# The configuration default.ini names, when the station has none yet: without one the programs
# would save their settings and serial counter into the program folder, which they may not. It
# starts empty, as a build's first start does: the window says what the line needs. A default.ini
# that is no file of the station's (a FIFO, another user's link) is said, and none is made.
if current=$(station ini get "$station/default.ini" CONFIG_FILE CurrentFile default.cfg); then
  case "$current" in
    */*|*\\*|''|.|..) ;;
    *) printf '%s\r\n' "; The station's configuration, made empty by scripts/install.sh: set it up on the Setup tab" \
         "; and save it there." "[CODE_BASE]" | station file create "$station/$current" 0664 || exit 1 ;;
  esac
fi

# The program folder's links into the station folder; a file or folder of its own in their place
# would be root's alone, so it is not replaced but named.
link() {
  local name=$1
  if [ -e "$prefix/bin/$name" ] && [ ! -L "$prefix/bin/$name" ]; then
    fail "$prefix/bin/$name is not a link into the station folder: move what it holds to $station/$name, remove it and run this again"
  fi
  ln -sfn "$station/$name" "$prefix/bin/$name"
}
if [ -d "$prefix/bin" ]; then
  for name in default.ini log drives backup; do link "$name"; done
  # The station's own configurations, not what a member linked there.
  for cfg in "$station"/*.cfg; do
    if [ -f "$cfg" ] && [ ! -L "$cfg" ]; then link "$(basename "$cfg")"; fi
  done
  # A configuration removed from the station folder leaves no link behind.
  for cfg in "$prefix/bin"/*.cfg; do
    if [ -L "$cfg" ] && [ ! -e "$cfg" ] && [ "$(readlink "$cfg")" = "$station/$(basename "$cfg")" ]; then rm -f "$cfg"; fi
  done
fi

echo "Installed into $prefix: the program folder $prefix/bin, its libraries in $prefix/lib."
echo "The station folder $station, of the group $group: $(cd "$station" && ls -d default.ini log drives backup ./*.cfg 2>/dev/null | sed 's|^\./||' | tr '\n' ' ')"
echo "Give the programs their capability, again after every install:"
echo "  for p in pressline checkline mendline; do setcap cap_sys_rawio+ep $prefix/bin/\$p; done"
