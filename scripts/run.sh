#!/usr/bin/env bash
# Pressline on a simulated line of 16 USB 3.0 drives, from a fresh Debian 12 machine: installs
# what is missing, builds every program and library of the program folder build/bin (Pressline,
# Checkline, Mendline, the bridge program velmar, the simulator's command, the scripts' settings
# tool corvane-station, the card and utility libraries and the handler plug-ins; not the tests)
# and names them, prepares the program folder
# and the line (when none exists), and starts Pressline on it with automatic production: every
# drive identified is produced without a click, as on a real line. With a display it opens the
# window; without one it runs under Xvfb until the line is done, saves a screenshot and says
# where, then checks every drive with scripts/check-line.sh (it boots, passes fsck.fat and
# Checkline's quality check). A run that does not start, or ends before the line is done, leaves
# the line unchecked. Exit codes:
#   0  the line was done and every drive checks out
#   1  Pressline did not start (stderr says why, say another Pressline or Checkline holds the line)
#   2  wrong arguments (--screenshot without a file, naming a folder or a file that cannot be
#      made there, a --timeout Pressline would refuse, an unknown option), said before anything
#      is installed or built
#   3  Pressline ended before the line was done (a question's safe answer, a signal), or run.sh
#      was interrupted at any step (Ctrl+C, SIGTERM, SIGHUP: it passes the signal on to what
#      runs, Pressline closing as its window would, and says what it cut short); the line is not
#      checked
#   4  Pressline's time-out passed before the line was done; the line is not checked
#   5  the line does not check out (check-line.sh names each drive and why, a drive whose run
#      failed among them), or Pressline could not open drives as this user (its lines above say
#      which and why; the line is not checked)
#   6  the suite was not built or the line not prepared (say a line of the other kind without
#      --new-line); the lines above say why
#   7  with --no-produce, without a display: the line was done, its drives identified and
#      not produced, so not checked
#   8  the line was produced but its check did not run, or not wholly (check-line.sh's lines
#      above say why)
#   9  the line was done and checks out, but its screenshot was not saved (Pressline's line
#      above says why)
# With a display Pressline's window stays open, and run.sh ends with Pressline's own exit code.
#
#   scripts/run.sh [--new-line] [--cv2321] [--screenshot FILE] [--no-produce] [--timeout SECONDS]
#     --new-line       a new line even when one exists (the old one is removed)
#     --cv2321         a CV2321 line: CV4421 drives (their controller is the CV2321), produced
#                      through libBrisel.so (with a line of other drives in place, add --new-line)
#     --screenshot F   where the screenshot goes [build/pressline.png]; with a display, given,
#                      Pressline saves its window there once the line is done
#     --no-produce     automatic production off for this run: the drives wait for Start
#                      (without a display: identified only, not checked, exit code 7); the
#                      configuration has it back as it was when the run ends
#     --timeout S      without a display: the longest wait for the line, 1-86400 [1800]
# The line lives in $CORVANE_SIM_DIR (default: <runtime folder>/sim-line). CORVANE_HEADLESS=1
# takes the way without a display also where there is one. A relative FILE, and a relative folder
# in CORVANE_SIM_DIR, CORVANE_DRIVE_ROOT, CORVANE_RUNTIME_DIR or CORVANE_LOCK_DIR, is taken from
# the folder run.sh is run in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/usage.sh"
. "$root/scripts/lib/interrupt.sh"
take_back_sigint "$0" "$@"
anchor_environment_folders

prepare=()
shot="$root/build/pressline.png"
shot_given=0
produce=1
timeout=1800
cfg_name=simline.cfg
# The arguments as the caller typed them: a path from the caller's folder.
while [ $# -gt 0 ]; do
  case "$1" in
    --new-line) prepare+=(--new-line) ;;
    --cv2321) prepare+=(--cv2321); cfg_name=simline-c21.cfg ;;
    --screenshot)
      needs_value run.sh --screenshot "a file" FILE "${@:2:1}"
      shift; shot=$(realpath -m -- "$1"); shot_given=1
      if [ -d "$shot" ]; then
        echo "run.sh: --screenshot names the folder $shot: give a file, such as $shot/pressline.png (see --help)" >&2
        exit 2
      fi ;;
    --no-produce) produce=0; prepare+=(--no-auto-production) ;;
    --timeout)
      # A negative number is a wrong time-out, another option in its place a missing one.
      case "${2-}" in -[!0-9]*) needs_value run.sh --timeout "seconds" SECONDS "$2" ;; esac
      timeout="${2-}"; [ $# -gt 1 ] && shift ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# Pressline's own bounds, checked before the build.
seconds_ok "$timeout" || { echo "run.sh: --timeout takes seconds, 1 to 86400 (see --help)" >&2; exit 2; }
# The picture's place too: its folder is made now and a file tried in it, so that a picture that
# could not be saved is said before anything is installed or built, not after the run.
no_picture() { echo "run.sh: --screenshot $shot: $1 (see --help)" >&2; exit 2; }
shot_folder=$(dirname "$shot")
up=$shot_folder
while [ ! -e "$up" ] && [ ! -L "$up" ]; do up=$(dirname "$up"); done
[ -d "$up" ] || no_picture "$up is a file, not a folder: give a picture in a folder, such as --screenshot $(dirname "$up")/pressline.png"
made=$(mkdir -p -- "$shot_folder" 2>&1) || no_picture "its folder cannot be made (${made#mkdir: }): give a picture in a folder this user may write"
if [ -p "$shot" ] || [ -S "$shot" ]; then
  no_picture "it is a FIFO or a socket, in which no picture can be saved: give a file in a folder this user may write"
fi
if [ -e "$shot" ] && [ ! -w "$shot" ]; then
  no_picture "this user may not write it: give a picture in a folder this user may write, or have its owner remove it"
fi
tried=$(mktemp -p "$shot_folder" .run.sh-picture.XXXXXX 2>/dev/null) ||
  no_picture "no file can be made in $shot_folder: give a picture in a folder this user may write"
rm -f -- "$tried"
cd "$root"

# An interruption says what it cut short, whatever the step.
doing=""
cut_short() {
  echo "run.sh: interrupted (SIG$interrupted) $doing (exit code 3)" >&2
  exit 3
}
catch_interrupts

# What goes wrong before Pressline starts has a code of its own.
not_ready() { echo "run.sh: $1 (exit code 6)" >&2; exit 6; }
# step DOING FAILED COMMAND...: a step before Pressline starts, cut short or failed.
step() {
  doing="while $1; Pressline did not run"
  local failed=$2
  shift 2
  interruptible "$@" || not_ready "$failed"
}
step "installing the packages the suite needs" "the packages the suite needs were not installed" scripts/install-deps.sh
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
# Configured once: the build configures again by itself when a CMakeLists.txt changes; a change of
# the presets is met by configuring anew.
if [ ! -f build/build.ninja ] || [ ! -f build/CMakeCache.txt ] || [ CMakePresets.json -nt build/CMakeCache.txt ]; then
  step "configuring the build" "the build was not configured" cmake --preset default >/dev/null
fi
echo "Building the suite into build/bin."
step "building the suite" "the suite was not built" cmake --build --preset default -j "$jobs" --target corvane-suite

bin="$root/build/bin"
# --no-produce is this run's: the configuration's automatic production as it was before the run
# is put back when the run ends, however it ends (a plain run's, on, when there was none).
work=""
cfg="$bin/$cfg_name"
auto_before=1
. scripts/lib/ini.sh
station_tool="$bin/corvane-station"
if [ "$produce" = 0 ] && [ -f "$cfg" ]; then
  auto_before=$(ini_get "$cfg" PRODUCTION AUTO_PRODUCTION 1) || not_ready "the configuration $cfg could not be read"
fi
cleanup() {
  [ -z "$work" ] || rm -rf "$work"
  if [ "$produce" = 0 ] && [ -f "$cfg" ]; then ini_set "$cfg" PRODUCTION AUTO_PRODUCTION "$auto_before" || true; fi
}
trap cleanup EXIT
step "preparing the line" "the line was not prepared" scripts/prepare-sim-data.sh "${prepare[@]}"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${CORVANE_HEADLESS:-}" ]; then
  window=(--sim)
  if [ "$shot_given" = 1 ]; then
    # The window stays open: Pressline saves it once the line is done, and says so.
    window+=(--screenshot "$shot")
    echo "Starting Pressline on the simulated line; its window goes to $shot once the line is done."
  else
    echo "Starting Pressline on the simulated line."
  fi
  if [ "$produce" = 1 ]; then
    trap - INT TERM HUP
    exec "$bin/pressline" "${window[@]}"
  fi
  # Pressline closes on the signal as its window would.
  doing="while Pressline ran"
  status=0
  run_interruptibly tree "$bin/pressline" "${window[@]}" || status=$?
  [ -z "$interrupted" ] || cut_short
  exit "$status"
fi

mkdir -p "$(dirname "$shot")"
# The drives start by themselves; the run ends once the line has stayed still.
args=(--sim --no-splash --screenshot "$shot" --quit --timeout "$timeout")
echo "No display: Pressline runs under Xvfb$([ "$produce" = 1 ] && echo ', producing every drive automatically')."
# What it says of each drive goes to the line's check too: a drive whose run failed is not
# passed on what an earlier run left on it.
work=$(mktemp -d)
said="$work/said"
mkfifo "$work/out"
# The copy of what Pressline says ignores the signals run.sh passes on, whether they came to run.sh
# alone or to its whole group: Pressline's lines after one (why it ends, its summary) still come.
( trap '' INT TERM HUP; exec tee "$said" ) <"$work/out" &
shown=$!
# Pressline on an Xvfb of its own, which picks a display no other server holds, in a session of
# their own: a SIGINT, SIGTERM or SIGHUP to run.sh goes on to Pressline alone (its pid in
# $work/pid), which closes as its window would. The server's cookie and files stay in $work, which
# goes however the run ends.
doing="while Pressline ran"
status=0
. "$root/scripts/lib/xserver.sh"
x_server_apart "$work/x" "$work/pid" "$bin/pressline" "${args[@]}"
run_interruptibly "$work/pid" "${x_apart[@]}" >"$work/out" || status=$?
doing="once the line was done; the line is not checked"
wait "$shown" || true
if [ -n "$interrupted" ] && [ "$status" != 0 ]; then
  echo "run.sh: interrupted (SIG$interrupted): Pressline ended before the line was done; the line is not checked (exit code 3)" >&2
  exit 3
fi
[ -z "$interrupted" ] || cut_short
# Ended by a signal that did not come through run.sh (sent to it alone): an interruption all the same.
if signal=$(signal_ending "$status"); then
  echo "run.sh: interrupted ($signal): Pressline ended before the line was done; the line is not checked (exit code 3)" >&2
  exit 3
fi
picture=saved
case "$status" in
  0) ;;
  # The line was done: it is checked, and the end says the picture is missing.
  6) picture="not saved"
     echo "run.sh: the screenshot $shot was not saved (Pressline's line above says why)" >&2 ;;
  # Pressline's 2 (wrong arguments) is a run it did not start: ours were checked above.
  1|2) echo "run.sh: Pressline did not start (its exit code $status); the line is not checked (exit code 1)" >&2
       exit 1 ;;
  4) echo "run.sh: Pressline's time-out passed before the line was done; the line is not checked (exit code 4)" >&2
     exit 4 ;;
  5) echo "run.sh: Pressline could not open drives as this user (its lines above say which and why); the line is not checked (exit code 5)" >&2
     exit 5 ;;
  *) echo "run.sh: Pressline ended before the line was done (its exit code $status); the line is not checked (exit code 3)" >&2
     exit 3 ;;
esac
[ "$picture" != saved ] || echo "Screenshot: $shot"
# Drives only identified hold what they held before: checking them would judge an earlier run.
if [ "$produce" = 0 ]; then
  echo "run.sh: --no-produce: the drives were identified, not produced; the line is not checked (exit code 7)" >&2
  exit 7
fi
# What was produced, checked as a buyer meets it: boot, fsck.fat, Checkline's quality check. The
# check passes a signal on to what it runs and says how far it came.
doing="while checking the line (check-line.sh's lines above say how far it came); the line is not checked"
checked=0
run_interruptibly one scripts/check-line.sh --bin "$bin" --run-output "$said" || checked=$?
[ -z "$interrupted" ] || cut_short
case "$checked" in
  0) [ "$picture" = saved ] && exit 0
     echo "run.sh: the line checks out, but its screenshot $shot was not saved (Pressline's line above says why) (exit code 9)" >&2
     exit 9 ;;
  1) echo "run.sh: the line does not check out (exit code 5)" >&2
     exit 5 ;;
  *) echo "run.sh: the line was produced, but its check did not run, or not wholly (check-line.sh's exit code $checked, its lines above say why); check it again with scripts/check-line.sh (exit code 8)" >&2
     exit 8 ;;
esac
