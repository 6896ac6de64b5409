#!/usr/bin/env bash
# Pressline on a simulated line of 16 USB 3.0 drives, from a fresh Debian 12 machine: installs
# what is missing, builds every program and library of the program folder build/bin (Pressline,
# Checkline, Mendline, the bridge program velmar, the simulator's command, the card and utility
# libraries and the handler plug-ins; not the tests) and names them, prepares the program folder
# and the line (when none exists), and starts Pressline on it with automatic production: every
# drive identified is produced without a click, as on a real line. With a display it opens the
# window; without one it runs under Xvfb until the line is done, saves a screenshot and says
# where, then checks every drive with scripts/check-line.sh (it boots, passes fsck.fat and
# Checkline's quality check). A run that does not start, or ends before the line is done, ends
# this script with Pressline's exit code (1: it did not start, say another Pressline or Checkline
# holds the line; 3: closed early; 4: its time-out), the line unchecked.
#
#   scripts/run.sh [--new-line] [--cv2321] [--screenshot FILE] [--no-produce] [--timeout SECONDS]
#     --new-line       a new line even when one exists (the old one is removed)
#     --cv2321         a line of CV2321 drives, produced through libBrisel.so (with a line
#                      of other drives in place, add --new-line)
#     --screenshot F   where the screenshot goes [build/pressline.png]
#     --no-produce     automatic production off: the drives wait for Start (without a
#                      display: identified only)
#     --timeout S      without a display: the longest wait for the line, 1-86400 [1800]
# The line lives in $CORVANE_SIM_DIR (default: <runtime folder>/sim-line). CORVANE_HEADLESS=1
# takes the way without a display also where there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
root=$(pwd)

prepare=()
shot="$root/build/pressline.png"
produce=1
timeout=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --new-line) prepare+=(--new-line) ;;
    --cv2321) prepare+=(--cv2321) ;;
    --screenshot) shift; shot=$(realpath -m "${1:?--screenshot needs a file}") ;;
    --no-produce) produce=0; prepare+=(--no-auto-production) ;;
    --timeout) timeout="${2-}"; [ $# -gt 1 ] && shift ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# Pressline's own bounds, checked before the build.
case "$timeout" in
  ''|*[!0-9]*) timeout_ok=0 ;;
  *) timeout_ok=$(( ${#timeout} <= 5 && 10#$timeout >= 1 && 10#$timeout <= 86400 )) ;;
esac
[ "$timeout_ok" = 1 ] || { echo "run.sh: --timeout takes seconds, 1 to 86400" >&2; exit 2; }

scripts/install-deps.sh
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
cmake --preset default >/dev/null
echo "Building the suite into build/bin."
cmake --build --preset default -j "$jobs" --target corvane-suite

scripts/prepare-sim-data.sh "${prepare[@]}"
bin="$root/build/bin"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${CORVANE_HEADLESS:-}" ]; then
  echo "Starting Pressline on the simulated line."
  exec "$bin/pressline" --sim
fi

mkdir -p "$(dirname "$shot")"
# The drives start by themselves; the run ends once the line has stayed still.
args=(--sim --no-splash --screenshot "$shot" --quit --timeout "$timeout")
echo "No display: Pressline runs under Xvfb$([ "$produce" = 1 ] && echo ', producing every drive automatically')."
status=0
xvfb-run -a -s "-screen 0 1600x1000x24" "$bin/pressline" "${args[@]}" || status=$?
if [ "$status" = 1 ] || [ "$status" = 2 ]; then
  echo "run.sh: Pressline did not start (exit code $status); the line is not checked" >&2
  exit "$status"
elif [ "$status" != 0 ]; then
  echo "run.sh: Pressline ended before the line was done (exit code $status); the line is not checked" >&2
  exit "$status"
fi
echo "Screenshot: $shot"
# What was produced, checked as a buyer meets it: boot, fsck.fat, Checkline's quality check.
[ "$produce" = 1 ] && scripts/check-line.sh --bin "$bin"
exit 0
