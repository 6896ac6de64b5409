#!/usr/bin/env bash
# Makes the pictures of docs/ anew from the built programs, each on a simulated line of its own
# in a program folder copied from the built one (build/bin; the user's settings, lines and logs stay
# as they are):
#   pressline.png         Pressline after producing a line of sixteen USB 3.0 drives
#   checkline.png         Checkline after checking them, one drive holding files that the
#                         configuration does not pre-copy (0x6301) and one produced again with
#                         another VID (0x6308, with Check_VID=1)
#   mendline.png          Mendline after recovering a drive that holds files, its back-up kept
#   mendline-failure.png  Mendline after a recovery that failed after the erase
# Pressline and Checkline save their own window (--screenshot); Mendline starts a recovery only on
# a person's word, so xdotool chooses the drive and window-shot takes the picture.
#
# Beside each picture NAME.png goes NAME.txt: what the window showed, as the program wrote it at
# its end (CORVANE_WINDOW_TEXTS): each control's kind, id, place and text, with the parts that
# differ from run to run written alike (the work folder's random name, the back-up folders'
# times, the elapsed time). The pictures themselves differ from run to run in those parts, so
# --check compares the texts, and each picture's size, with what docs/ holds.
#
#   scripts/take-docs-pictures.sh [--out DIR] [--bin DIR] [--check]
#     --out DIR   where the pictures go [docs]
#     --bin DIR   the built program folder [build/bin]
#     --check     make them in a folder of its own and compare them with docs/: exit 0 when
#                 every one shows what docs/ has, 1 naming each that does not (the texts' diff)
# Needs the built programs and window-shot: for build/bin it builds what is missing (scripts/run.sh
# builds the programs, not window-shot); another --bin is named with the command that builds them.
# Each program runs on an X server of its own (Xvfb, on a display it picks itself). Needs Xvfb,
# xauth and xdotool too (scripts/install-deps.sh installs them). As root it builds nothing into,
# and runs nothing from, a program folder another user could change: refused, saying which and what
# to do (exit 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/usage.sh"
anchor_environment_folders
out="$root/docs"
built="$root/build/bin"
check=0
# A relative DIR is taken from the caller's folder.
while [ $# -gt 0 ]; do
  case "$1" in
    --out) needs_value take-docs-pictures.sh --out "a folder" DIR "${@:2:1}"; shift; out=$(realpath -m -- "$1") ;;
    --bin) needs_value take-docs-pictures.sh --bin "a folder" DIR "${@:2:1}"; shift; built=$(realpath -m -- "$1") ;;
    --check) check=1 ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "take-docs-pictures.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
cd "$root"
# Root runs nothing another user could have put in its place, as the line's preparation refuses it:
# before anything is built there or copied from there.
. "$root/scripts/lib/trust.sh"
root_may_run_from "$built" || { echo "take-docs-pictures.sh: $trust_said" >&2; exit 1; }
missing=()
for tool in pressline checkline mendline corvane-sim corvane-station window-shot; do
  [ -x "$built/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  build=(cmake --build --preset default --target corvane-suite window-shot)
  if [ "$built" != "$root/build/bin" ]; then
    echo "take-docs-pictures.sh: ${missing[*]} missing from $built (in the clone, ${build[*]}" \
      "builds the programs and window-shot into build/bin; or name a program folder that holds them with --bin)" >&2
    exit 1
  fi
  echo "take-docs-pictures.sh: building ${missing[*]} into build/bin"
  jobs=$(nproc)
  [ "$jobs" -gt 6 ] && jobs=6
  if ! cmake --preset default >/dev/null || ! "${build[@]}" -j "$jobs"; then
    echo "take-docs-pictures.sh: ${missing[*]} could not be built (the lines above say why)" >&2
    exit 1
  fi
fi
for tool in Xvfb xauth xdotool; do
  command -v "$tool" >/dev/null || { echo "take-docs-pictures.sh: $tool missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# shellcheck source=scripts/lib/ini.sh
. "$root/scripts/lib/ini.sh"
# shellcheck source=scripts/lib/xserver.sh
. "$root/scripts/lib/xserver.sh"
# The work folder's path shows in Mendline's pictures, and its length decides where their texts
# wrap: it is always /tmp/corvane-pictures.XXXXXX, whatever TMPDIR says.
work=$(mktemp -d /tmp/corvane-pictures.XXXXXX)
trap 'rm -rf "$work"' EXIT
docs=$out
[ "$check" = 0 ] || out="$work/made"
mkdir -p "$out"
bin="$work/bin"
cp -a "$built" "$bin"
rm -rf "$bin"/drives "$bin"/log "$bin"/backup "$bin"/simline*.cfg "$bin"/sim-line-files*
cp data/default.ini "$bin/default.ini"
mkdir -m 700 "$work/runtime"
# The toolkit's runtime folder too: the X server and tools started here would make the caller's.
export CORVANE_RUNTIME_DIR="$work/runtime" XDG_RUNTIME_DIR="$work/runtime"
unset CORVANE_SIM_DIR CORVANE_DRIVE_ROOT
# The programs draw on the script's X server, whatever the caller's session chose for its own
# (QT_QPA_PLATFORM=offscreen, a Wayland display): Mendline's window is found and taken there.
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
sim="$bin/corvane-sim"
station_tool="$bin/corvane-station"
cfg="$bin/simline.cfg"
screen=1600x1000x24

say() { echo "take-docs-pictures.sh: $*"; }
# The texts a program wrote of its window, beside its picture, the parts that differ from run to
# run written alike.
keep_texts() {
  local picture=$1
  {
    echo "# What $(basename "$picture") shows, written by scripts/take-docs-pictures.sh with it."
    sed -E -e 's/corvane-pictures\.[A-Za-z0-9]{6}/corvane-pictures.XXXXXX/g' \
           -e 's/[0-9]{8}-[0-9]{6}_/YYYYMMDD-hhmmss_/g' \
           -e 's/^(QLabel [0-9]+ [0-9,]+ [0-9x]+: )[0-9]{2}:[0-9]{2}(:[0-9]{2})?$/\1<elapsed>/' "$work/texts"
  } >"${picture%.png}.txt"
  rm -f "$work/texts"
}
# An unattended run of Pressline or Checkline that must end with the line done.
unattended() {
  local program=$1 picture=$2 status=0
  shift 2
  CORVANE_WINDOW_TEXTS="$work/texts" x_server_run "$work/x" "$screen" \
    "$bin/$program" --sim --no-splash --screenshot "$picture" --quit --timeout 600 "$@" \
    >"$work/$program.out" 2>&1 || status=$?
  grep -E "^[A-Z][a-z]+: [0-9]+ drives? on the line" "$work/$program.out" || true
  if [ "$status" != 0 ]; then
    say "$program ended with exit code $status"; cat "$work/$program.out" >&2; exit 1
  fi
  keep_texts "$picture"
}
# Every drive but the ones named off the line; the ones named back on their own ports.
only() {
  local n name
  for n in $(seq 1 16); do
    name=$(printf 'dev%02d' "$n")
    "$sim" unplug "$name" >/dev/null 2>&1 || true
  done
  for name in "$@"; do
    n=$((10#${name#dev}))
    "$sim" plug "$name" $(((n - 1) / 8 + 1)) $(((n - 1) % 8 + 1)) >/dev/null
  done
}

say "Pressline produces a new line of sixteen drives"
scripts/prepare-sim-data.sh --bin "$bin" --new-line >/dev/null
unattended pressline "$out/pressline.png"

say "dev02 is produced again with files pre-copied, dev10 with another VID"
mkdir -p "$bin/drives/c/Cor-File/manual/pictures"
printf 'Corvane sample drive\r\n' >"$bin/drives/c/Cor-File/readme.txt"
printf 'Plug the drive into a USB port.\r\n' >"$bin/drives/c/Cor-File/manual/start.txt"
printf 'Keep the drive dry.\r\n' >"$bin/drives/c/Cor-File/manual/care.txt"
for n in 1 2 3; do head -c $((n * 40000)) /dev/zero | tr '\0' "$n" >"$bin/drives/c/Cor-File/manual/pictures/p$n.bin"; done
ini_set "$cfg" PARTITION LUN0_PRECOPY_EN 1
ini_set "$cfg" PARTITION LUN0_PRECOPY 'C:\Cor-File'
ini_set "$cfg" PARTITION LUN0_PRECOPY_IMG_EN 1
only dev02
unattended pressline "$work/dev02.png"
for key in LUN0_PRECOPY_EN LUN0_PRECOPY LUN0_PRECOPY_IMG_EN; do ini_remove "$cfg" PARTITION "$key"; done
ini_set "$cfg" VENDOR USB_VID C0FF
only dev10
unattended pressline "$work/dev10.png"
ini_set "$cfg" VENDOR USB_VID C0FE

say "Checkline checks the line with its VID check on"
ini_set "$cfg" QC_Check_Item Check_VID 1
only $(seq -f 'dev%02g' 1 16)
unattended checkline "$out/checkline.png"
ini_remove "$cfg" QC_Check_Item Check_VID

# Mendline on dev02, which holds the six files: started, the drive chosen (the line's automatic
# production starts the recovery then), and its window taken once the run has ended, as the
# system log says.
mendline_run() {
  local picture=$1 ended=$2
  CORVANE_WINDOW_TEXTS="$work/texts" x_server_run "$work/x" "$screen" bash -c '
    bin=$1 picture=$2 ended=$3 log=$4
    # Only what the system log says from now on counts.
    seen=$(cat "$bin"/log/*.log 2>/dev/null | wc -l)
    said() { cat "$bin"/log/*.log 2>/dev/null | tail -n +$((seen + 1)) | grep -q -- "$ended"; }
    # What stands on the display and where Mendline is, for a run that went wrong.
    where() {
      echo "  display $DISPLAY; its windows:"
      xdotool search --name "" 2>/dev/null | while read -r w; do echo "    $w \"$(xdotool getwindowname "$w" 2>/dev/null)\""; done
      if kill -0 "$pid" 2>/dev/null; then
        echo "  Mendline (process $pid): $(grep -E "^State" /proc/$pid/status 2>/dev/null), waiting in $(cat /proc/$pid/wchan 2>/dev/null)"
      fi
    }
    "$bin/mendline" --sim --no-splash >"$log" 2>&1 &
    pid=$!
    # Its window, however long a loaded machine takes to show it; a Mendline that ended has said why.
    window=""
    for _ in $(seq 1 1500); do
      window=$(xdotool search --onlyvisible --name "Mendline" 2>/dev/null | head -n 1)
      [ -n "$window" ] && break
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" && code=0 || code=$?
        echo "Mendline ended with exit code $code before its window showed" >&2; where >&2; exit 1
      fi
      sleep 0.2
    done
    [ -n "$window" ] || { echo "no Mendline window after 300 s" >&2; where >&2; kill "$pid"; exit 1; }
    [ "$SECONDS" -lt 30 ] || echo "take-docs-pictures.sh: Mendline'"'"'s window showed after $SECONDS s (a loaded machine)"
    # The drive list: open it, and once its list shows (a window of its own), take its first entry.
    shown() { xdotool search --onlyvisible --class "" 2>/dev/null | wc -l; }
    closed=$(shown)
    for _ in 1 2 3; do
      xdotool mousemove --window "$window" 195 90 click 1
      for _ in $(seq 1 150); do
        [ "$(shown)" -gt "$closed" ] && break
        sleep 0.2
      done
      [ "$(shown)" -gt "$closed" ] && break
    done
    [ "$(shown)" -gt "$closed" ] || { echo "the drive list did not open" >&2; where >&2; kill "$pid"; exit 1; }
    xdotool key --window "$window" Down Return
    for _ in $(seq 1 600); do
      said && break
      sleep 0.2
    done
    said || { echo "the recovery did not end: no \"$ended\" in the system log" >&2; where >&2; kill "$pid"; exit 1; }
    # What the end shows reaches the window at the page timer'"'"'s next ticks.
    sleep 2
    "$bin/window-shot" "$window" "$picture"
    status=$?
    kill -TERM "$pid"
    wait "$pid"
    exit "$status"' mendline "$bin" "$picture" "$ended" "$work/mendline.out" || {
    say "Mendline's picture was not taken"
    { echo "What Mendline printed:"; cat "$work/mendline.out"
      echo "What its X server (Xvfb) printed:"; cat "$work/x/xvfb.err"; } 2>&1 | sed 's/^/  /' >&2
    exit 1
  }
  keep_texts "$picture"
}

say "Mendline recovers dev02 and keeps its back-up"
ini_set "$bin/default.ini" MENDLINE KEEP_BACKUP 1
only dev02
mendline_run "$out/mendline.png" "UFD recovery is OK"

say "Mendline recovers dev02 again, and the recovery fails after the erase"
# Every sector write of the format after the erase fails.
"$sim" fault dev02 op=0xD8 sub=0x08 count=0 action=fail >/dev/null
mendline_run "$out/mendline-failure.png" "UFD recovery fails"
"$sim" fault dev02 --clear >/dev/null

pictures="pressline checkline mendline mendline-failure"
if [ "$check" = 0 ]; then
  say "pictures in $out: pressline.png checkline.png mendline.png mendline-failure.png, each with its texts"
  exit 0
fi
# A PNG's width and height: bytes 16 to 23 of its header.
size() { od -An -tx1 -j16 -N8 "$1" 2>/dev/null | tr -d ' \n'; }
differ=0
for name in $pictures; do
  if [ ! -f "$docs/$name.png" ] || [ ! -f "$docs/$name.txt" ]; then
    say "docs/$name.png or its texts docs/$name.txt missing: make them with scripts/take-docs-pictures.sh"
    differ=1
  elif ! diff -u "$docs/$name.txt" "$out/$name.txt"; then
    say "docs/$name.png does not show what the program shows now (the texts' diff above): make it anew with scripts/take-docs-pictures.sh"
    differ=1
  elif [ "$(size "$docs/$name.png")" != "$(size "$out/$name.png")" ]; then
    say "docs/$name.png is not the size of the window now: make it anew with scripts/take-docs-pictures.sh"
    differ=1
  fi
done
[ "$differ" = 0 ] && say "every picture of docs/ shows what the programs show now"
exit "$differ"
