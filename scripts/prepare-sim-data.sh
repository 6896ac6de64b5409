#!/usr/bin/env bash
# Prepares a program folder and a simulated line of USB 3.0 drives for Pressline: the host's
# files of the line's flash part (flash list, code bank, the engine's data files from the
# generator), a configuration that names them, lays out one public FAT32 partition and turns on
# automatic production (made current in default.ini), and the line itself. Needs the built
# corvane-sim in the program folder.
#
#   scripts/prepare-sim-data.sh [--bin DIR] [--cv2321] [--profile GEOMETRY.ini] [--devices N] [--new-line]
#                               [--no-auto-production]
#     --bin DIR        the program folder [build/bin]
#     --cv2321         a CV2321 line: CV4421 drives (their controller is the CV2321, family
#                      0x4421), produced through libBrisel.so
#     --profile FILE   the drives' geometry description [the one a kept line was prepared with;
#                      for a new line data/sim/usb3-e2e.ini, with --cv2321 a C21 fixture name or
#                      description, c21-normal]
#     --devices N      drives on the line, 1-16, on two hubs of eight ports [16]
#     --new-line       a new line even when one exists (the old one is removed)
#     --no-auto-production   drives wait for Start instead of being produced once identified
# The line lives in $CORVANE_SIM_DIR (default: <runtime folder>/sim-line). A configuration
# already in the program folder keeps the user's settings, but for automatic production, which
# follows the choice above (and with it on, BIN_MP REPRODUCTION=0: the page's own automatic start
# must not produce a drive a second time); a missing partition layout or MP option is added. A
# relative FILE or DIR, and a relative folder in CORVANE_SIM_DIR or CORVANE_DRIVE_ROOT, is taken
# from the folder the script is run in. Interrupted (Ctrl+C, SIGTERM, SIGHUP), it says what it cut
# short and what to do, and ends with exit code 3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/usage.sh"
. "$root/scripts/lib/interrupt.sh"
take_back_sigint "$0" "$@"
anchor_environment_folders

bin="$root/build/bin"
description=""
cv2321=0
devices=16
new_line=0
auto_production=1
# The arguments as the caller typed them: a path from the caller's folder.
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) needs_value prepare-sim-data.sh --bin "a folder" DIR "${@:2:1}"; shift; bin=$(realpath -m -- "$1") ;;
    --cv2321) cv2321=1 ;;
    --profile)
      needs_value prepare-sim-data.sh --profile "a file" GEOMETRY.ini "${@:2:1}"; shift
      # A C21 fixture profile is known to the generator by its name.
      case "$1" in c21-*) description=$1 ;; *) description=$(realpath -m -- "$1") ;; esac ;;
    --devices) needs_value prepare-sim-data.sh --devices "a number" N "${@:2:1}"; shift; devices=$1 ;;
    --new-line) new_line=1 ;;
    --no-auto-production) auto_production=0 ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "prepare-sim-data.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$devices" in
  ''|*[!0-9]*) echo "prepare-sim-data.sh: --devices must be 1-16" >&2; exit 2 ;;
esac
if [ "$devices" -lt 1 ] || [ "$devices" -gt 16 ]; then
  echo "prepare-sim-data.sh: --devices must be 1-16" >&2; exit 2
fi
cd "$root"
# An interruption says what it cut short: what was made by then, and how to make it whole.
doing="before anything was changed"
cut_short() {
  echo "prepare-sim-data.sh: interrupted (SIG$interrupted) $doing (exit code 3)" >&2
  exit 3
}
catch_interrupts
# Root runs nothing another user could have put in its place.
. "$root/scripts/lib/trust.sh"
root_may_run_from "$bin" || { echo "prepare-sim-data.sh: $trust_said" >&2; exit 1; }
sim="$bin/corvane-sim"
[ -x "$sim" ] || { echo "prepare-sim-data.sh: $sim missing; build it first (cmake --build --preset default --target corvane-sim)" >&2; exit 1; }
# The settings files and folders are written by the programs' own code, never by name: the
# station folder of an installed line is its group's, and root runs this there.
# shellcheck source=scripts/lib/ini.sh
. "$root/scripts/lib/ini.sh"
station_tool="$bin/corvane-station"
[ -x "$station_tool" ] || { echo "prepare-sim-data.sh: $station_tool missing; build it first (cmake --build --preset default --target corvane-station)" >&2; exit 1; }
# An installed program folder keeps its settings in the station folder its default.ini links to
# (scripts/install.sh): the configuration is made there, and linked beside the programs. Only a
# link that no other user could have put is followed.
settings="$bin"
if [ -L "$bin/default.ini" ]; then
  named=$(station file where "$bin/default.ini") || exit 1
  settings=$(dirname "$named")
fi
# Without --profile a kept line goes on with the part it was prepared with (its files would
# otherwise be made for the default part, whose drives the line does not hold); a new line takes
# the default.
kept_description() {
  if [ "$new_line" = 0 ] && [ -s "$generated/.description" ] && "$sim" list >/dev/null 2>&1; then
    cat "$generated/.description"
  else
    echo "$1"
  fi
}
if [ "$cv2321" = 1 ]; then
  [ -f "$bin/libBrisel.so" ] || { echo "prepare-sim-data.sh: $bin/libBrisel.so missing; build it first (cmake --build --preset default --target Brisel)" >&2; exit 1; }
  generated="$bin/sim-line-files-c21"
  : "${description:=$(kept_description c21-normal)}"
  cfg="$settings/simline-c21.cfg"
  models="CV4421" line_kind="CV2321"
else
  generated="$bin/sim-line-files"
  : "${description:=$(kept_description "$root/data/sim/usb3-e2e.ini")}"
  cfg="$settings/simline.cfg"
  models="CV4411 CV4412" line_kind="USB 3.0"
fi
# A description is a file; a C21 fixture profile is known to the generator by its name.
case "$description" in
  c21-*) [ "$cv2321" = 1 ] || { echo "prepare-sim-data.sh: $description is a CV2321 profile: add --cv2321" >&2; exit 2; } ;;
  *) [ -f "$description" ] || { echo "prepare-sim-data.sh: no geometry description $description" >&2; exit 1; } ;;
esac

# The line in place, when one is kept: it must be of the kind asked for (the last line says what
# it holds). A line of other drives stays as it is, and so does the program folder; --new-line
# makes the right one.
if [ "$new_line" = 0 ] && listing=$("$sim" list 2>/dev/null); then
  found=$(awk '/^  port [0-9]+: / && $3 != "-" { print $4 } /^unplugged: / { print $3 }' <<<"$listing" | sort | uniq -c |
          awk '{ printf "%s%d %s drive%s", (NR > 1 ? ", " : ""), $1, $2, ($1 == 1 ? "" : "s") }')
  where=$(sed -n '1s/^line \(.*\) (generation [0-9]*)$/\1/p' <<<"$listing")
  other=$(awk -v want=" $models " '(/^  port [0-9]+: / && $3 != "-" && index(want, " " $4 " ") == 0) ||
                                    (/^unplugged: / && index(want, " " $3 " ") == 0) { print; exit }' <<<"$listing")
  if [ -n "$other" ]; then
    echo "prepare-sim-data.sh: the line in ${where:-\$CORVANE_SIM_DIR} holds $found, not a $line_kind line;" \
         "run again with --new-line to make a $line_kind line in its place" >&2
    exit 1
  fi
fi

# The generator's files, made again when the description, its choice or the simulator is newer.
# The description is made in a folder of its own first: one that cannot make this line's
# drives is refused before anything of the program folder changes.
if [ "$cv2321" = 1 ]; then
  family=0x4421 kind="CV2321 (family 0x4421)" needed="FlashList CodeBank"
else
  family=0x6000 kind="USB 3.0 (family 0x6000)" needed="Arvolt"
fi
unusable() {
  echo "prepare-sim-data.sh: cannot use $description: $1; nothing was changed" >&2
  exit 1
}
if [ ! -f "$generated/profile.ini" ] || [ "$(cat "$generated/.description" 2>/dev/null)" != "$description" ] ||
   { [ -f "$description" ] && [ "$description" -nt "$generated/profile.ini" ]; } || [ "$sim" -nt "$generated/profile.ini" ]; then
  doing="while making the files of the line's part; nothing was changed"
  trial=$(mktemp -d "${TMPDIR:-/tmp}/prepare-sim-data.XXXXXX")
  trap 'rm -rf "$trial"' EXIT
  if ! why=$("$sim" generate "$description" "$trial/files" 2>&1 >/dev/null); then
    unusable "${why#corvane-sim: }"
  fi
  got=$(sed -n 's/^FAMILY=\([^\r]*\)\r\{0,1\}$/\1/p' "$trial/files/profile.ini" 2>/dev/null | head -n 1)
  [ "$got" = "$family" ] || unusable "its drives are family ${got:-unknown}, this line's are $kind"
  for f in $needed; do
    [ -d "$trial/files/$f" ] || unusable "the generator made no $f folder for it"
  done
  # The files tried are the files used.
  doing="while preparing the program folder $bin; run it again to finish it"
  rm -rf "$generated"
  mv "$trial/files" "$generated"
  rm -rf "$trial"
  trap - EXIT
  printf '%s\n' "$description" >"$generated/.description"
fi
doing="while preparing the program folder $bin; run it again to finish it"
# The engine reads its files (FlashList, CodeBank ...) from the program folder.
if [ "$cv2321" = 1 ]; then
  cp -r "$generated/FlashList" "$generated/CodeBank" "$bin/"
else
  cp -r "$generated/Arvolt/." "$bin/"
fi

# A new configuration; one already there (or whatever stands at its name) is kept as it is.
printf '%s\r\n' \
  "; The simulated line's configuration, written by scripts/prepare-sim-data.sh." \
  "[CODE_BASE]" "FLASH_LIST_00=$generated/FLASH_LIST_00" "CODE_BANK_00=$generated/CODE_BANK_00" \
  "[VENDOR]" "USB_VID=C0FE" "USB_SN_MODE=0" "USB_SN_FORMAT=SN\$6nd" "USB_SN_CURRENT=1" \
  "[BIN_MP]" "ENABLE_MBR=1" | station file create "$cfg"
if [ "$settings" != "$bin" ]; then
  ln -sfn "$cfg" "$bin/$(basename "$cfg")"
  [ "$(stat -c %A "$cfg" | cut -c6)" = w ] ||
    echo "The configuration $cfg is not its group's to write: scripts/install.sh, run again, gives it to the line's group."
fi
# A run needs an MP option: erase, produce and give each drive its serial number.
ini_set "$cfg" BIN_MP MP_OPTION "Erase + MP" missing
ini_set "$cfg" PRODUCTION AUTO_PRODUCTION "$auto_production"
if [ "$auto_production" = 1 ]; then ini_set "$cfg" BIN_MP REPRODUCTION 0; fi
# Without a partition layout the format has no volume to give the drive.
sections=$(station ini sections "$cfg")
if ! grep -qix PARTITION <<<"$sections"; then
  station ini set "$cfg" PARTITION LUN01_RATION=100 LUN0_PRIVATE_RATION=0 LUN1_PRIVATE_RATION=0 LUN0_LABEL=SIMLINE
fi
# The configuration default.ini names (CURRENT_FILE too where it has one, as the handler plug-ins
# read it).
ini_set "$bin/default.ini" CONFIG_FILE CurrentFile "$(basename "$cfg")"
if [ -n "$(ini_get "$bin/default.ini" CONFIG_FILE CURRENT_FILE)" ]; then
  ini_set "$bin/default.ini" CONFIG_FILE CURRENT_FILE "$(basename "$cfg")"
fi

# The folders the settings name, which the programs never create: the logs beside the programs
# and drive C: of the stored paths (the port map, the pre-copy image folder).
station folder make "$bin/log/production" "${CORVANE_DRIVE_ROOT:-$bin/drives}/c/Cor-Image"

# The line: the drives on two hubs of eight ports, as they leave the factory.
doing="while making the line; run it again with --new-line to make it whole"
if [ "$new_line" = 1 ] && "$sim" list >/dev/null 2>&1; then
  # Only a folder that holds a line goes.
  line_dir=$("$sim" list | sed -n '1s/^line \(.*\) (generation [0-9]*)$/\1/p')
  if [ -n "$line_dir" ] && [ -f "$line_dir/line.ini" ]; then
    rm -rf "$line_dir"
  fi
fi
if ! "$sim" list >/dev/null 2>&1; then
  "$sim" create --hubs 2 --ports 8 --devices "$devices" --profile "$generated/profile.ini" --blank
fi
# The whole line in one line: where it is, its kind and what is on it (corvane-sim list shows
# each port).
"$sim" list | awk -v kind="$line_kind" '
  NR == 1 { folder = $0; sub(/^line /, "", folder); sub(/ \(generation [0-9]+\)$/, "", folder) }
  $1 == "hub" { hubs++ }
  $1 == "port" && $3 != "-" { on++; model[$4]++ }
  $1 == "unplugged:" { off++; model[$3]++ }
  END {
    kinds = ""
    for (m in model) kinds = kinds (kinds == "" ? "" : " and ") model[m] " " m
    printf "The line in %s, a %s line: %s drives, %d plugged into its %d hubs, %d unplugged (corvane-sim list shows each port).\n",
           folder, kind, kinds == "" ? "no" : kinds, on, hubs, off
  }'
