#!/usr/bin/env bash
# Checks every drive of the simulated line after production, as a buyer would meet it: the
# drive boots (its firmware finds sound system blocks and the audit finds nothing), its FAT
# volume passes fsck.fat -n, and Checkline's quality check passes it. Exit 0 only when every
# drive on the line passes all three. fsck.fat exits 1 on every produced volume, noting that the
# label stands in the root directory only (the boot sector says "NO NAME"); that one note is
# accepted, and printed once after the drives' lines; anything else fsck.fat says fails the drive.
#
#   scripts/check-line.sh [--bin DIR] [--boot-only] [--timeout SECONDS] [--run-output FILE]
#     --bin DIR          the program folder [build/bin]
#     --boot-only        the boot check only (taken by itself for a CV2321 line: the engine of
#                        its CV4421 drives writes no file system and Checkline does not check them)
#     --timeout S        the longest wait for Checkline's check, 1-86400 [600]
#     --run-output FILE  what the unattended run that produced the line said (scripts/run.sh
#                        gives Pressline's): a drive whose run there did not pass fails as such,
#                        and what it holds (an earlier run's volume, or what the failed run left)
#                        is not judged; one the run could not open is not checked. Without it
#                        each drive is judged as it stands, whatever its last run came to.
# A relative DIR or FILE, or a relative CORVANE_SIM_DIR, is taken from the folder it is run in.
# The line is $CORVANE_SIM_DIR (default: <runtime folder>/sim-line), as for scripts/run.sh.
# Without a display Checkline runs under Xvfb. Interrupted (Ctrl+C, SIGTERM, SIGHUP), it passes the signal on to Checkline, says how
# far it came and ends with exit code 3. Exit codes:
#   0  every drive checks out
#   1  the line does not check out: each drive that does not is named, with why (given
#      --run-output, a drive whose run failed among them)
#   2  wrong arguments, before any check (an option without its value, a --timeout Checkline
#      would refuse, a --run-output that names a folder, an unknown option): stderr says which
#   3  the line was not checked, or not wholly: a check could not run, a drive this user may not
#      open, or the check was interrupted; the lines above say why. A drive found failing makes
#      it 1 all the same, but for an interruption
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/usage.sh"
. "$root/scripts/lib/interrupt.sh"
take_back_sigint "$0" "$@"
anchor_environment_folders
. "$root/scripts/lib/xserver.sh"

bin="$root/build/bin"
timeout=600
qc=1
run_output=""
# A wrong argument is refused before anything is checked; a path is taken from the caller's folder.
refuse() { echo "check-line.sh: $1 (see --help)" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) needs_value check-line.sh --bin "a folder" DIR "${@:2:1}"; shift; bin=$(realpath -m -- "$1") ;;
    --boot-only) qc=0 ;;
    --timeout)
      # Checkline's own bounds; another option in the place of the seconds is a missing value.
      case "${2-}" in -[!0-9]*) needs_value check-line.sh --timeout "seconds" SECONDS "$2" ;; esac
      seconds_ok "${2-}" || refuse "--timeout takes seconds, 1 to 86400"
      shift; timeout=$1 ;;
    --run-output)
      needs_value check-line.sh --run-output "a file" FILE "${@:2:1}"
      shift; run_output=$(realpath -m -- "$1") ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) refuse "unknown argument '$1'" ;;
  esac
  shift
done
if [ -n "$run_output" ]; then
  [ ! -d "$run_output" ] || refuse "--run-output names the folder $run_output: give the file that holds what the run said"
  [ -r "$run_output" ] || refuse "--run-output: cannot read $run_output"
fi
cd "$root"

# A check that cannot run leaves the line unchecked: said, with why, and a code of its own.
not_checked() { echo "check-line.sh: the line is not checked: $1 (exit code 3)" >&2; exit 3; }

# An interruption leaves the line unchecked too: said with how far the check came.
doing="before any drive was checked"
cut_short() { not_checked "interrupted (SIG$interrupted) $doing"; }
catch_interrupts

# Root runs nothing another user could have put in its place.
. scripts/lib/trust.sh
root_may_run_from "$bin" || not_checked "$trust_said"
sim="$bin/corvane-sim"
[ -x "$sim" ] || not_checked "$sim missing; build it first"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the simulator says first, without its name.
said() { sed 's/^corvane-sim: //' "$1" | head -n 1; }
if ! "$sim" list >"$work/list" 2>"$work/err"; then
  why=$(said "$work/err")
  case "$why" in
    "no simulated line in "*) why="$why; scripts/prepare-sim-data.sh prepares one" ;;
  esac
  not_checked "$why"
fi
if ! awk '$1 == "port" && $3 ~ /^dev/ && $4 != "CV4421" { found = 1 } END { exit !found }' "$work/list"; then
  qc=0
fi
tools=("$sim")
[ "$qc" = 1 ] && tools+=("$bin/checkline")
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || not_checked "$tool missing; build it first"
done
fsck=$(PATH="$PATH:/usr/sbin:/sbin" command -v fsck.fat || true)
[ -n "$fsck" ] || [ "$qc" = 0 ] || not_checked "fsck.fat missing (scripts/install-deps.sh installs dosfstools)"

mapfile -t drives < <(awk '$1 == "port" && $3 ~ /^dev/ { print $3 }' "$work/list")
[ "${#drives[@]}" -gt 0 ] || not_checked "no drive on the line"

# A program at work on the line (Pressline, Checkline or Mendline) may be changing its drives:
# they are not judged meanwhile. The programs' own lock says whether one holds the line and which,
# asked as their start asks it, without taking or making anything in the line's folder.
code=0
"$sim" held >"$work/held" 2>"$work/err" || code=$?
case "$code" in
  0) ;;
  3) not_checked "$(awk 'NR > 1 { printf "; " } { printf "%s", $0 }' "$work/held"); its drives may be changing: check again once it has ended" ;;
  *) why=$(said "$work/err"); not_checked "${why:-corvane-sim held ended with exit code $code}" ;;
esac

# What the run that produced the line said of each drive: its last line there.
declare -A ran
if [ -n "$run_output" ]; then
  while IFS=$'\t' read -r name result; do ran[$name]=$result; done < <(
    sed -n 's/^[A-Za-z]*: slot [0-9]*, sim:\(dev[0-9]*\): \(.*\)$/\1\t\2/p' "$run_output")
fi

failed=0
not_opened=0
unchecked=""
qc_passed_others=0
label_note='There is no label in boot sector, but there is volume label'

come=0
for name in "${drives[@]}"; do
  come=$((come + 1))
  doing="while checking $name (drive $come of ${#drives[@]})"
  result=${ran[$name]-}
  # A drive the run could not open was not produced by it, and did not fail: not checked.
  case "$result" in
    "not opened"*)
      echo "$name: $result (in the run that produced the line); what it holds is not judged"
      not_opened=$((not_opened + 1)); continue ;;
  esac
  if [ -n "$result" ] && [ "${result%%,*}" != passed ]; then
    echo "$name: FAIL run: $result (in the run that produced the line); what it holds is not judged"
    failed=$((failed + 1)); continue
  fi
  code=0
  interruptible "$sim" check "$name" >"$work/check" 2>&1 || code=$?
  case "$code" in
    0) ;;
    # A drive this user may not open is the station's fault, not the drive's: said as the
    # programs say it (whose its files are and what to do), and not checked.
    4) sed 's/^corvane-sim: \([^ ]*\) not opened: \(.*\)$/\1: not opened (\2)/' "$work/check"
       not_opened=$((not_opened + 1)); continue ;;
    # The simulator's own first line names the drive: its findings follow under check-line.sh's.
    *) case "$(head -n 1 "$work/check")" in
         "$name: does not boot:") echo "$name: FAIL boot:"; tail -n +2 "$work/check" ;;
         "$name: boots, audit found:") echo "$name: FAIL audit: it boots, and the audit found:"; tail -n +2 "$work/check" ;;
         *) echo "$name: FAIL boot"; sed 's/^/  /' "$work/check" ;;
       esac
       failed=$((failed + 1)); continue ;;
  esac
  if [ "$qc" = 0 ]; then echo "$name: boots"; continue; fi
  # The FAT volume: the first partition when sector 0 holds a partition table, else the whole store.
  if ! interruptible "$sim" export "$name" "$work/head.img" --sectors 1 >/dev/null 2>"$work/err"; then
    echo "$name: FAIL export"; sed 's/^/  /' "$work/err"; failed=$((failed + 1)); continue
  fi
  signature=$(od -An -tx1 -j510 -N2 "$work/head.img" | tr -d ' ')
  type=$(od -An -tu1 -j450 -N1 "$work/head.img" | tr -d ' ')
  read -r first count < <(od -An -tu4 -j454 -N8 "$work/head.img")
  range=()
  if [ "$signature" = 55aa ] && [ "$type" != 0 ] && [ "$first" -gt 0 ] && [ "$count" -gt 0 ]; then
    range=(--first "$first" --sectors "$count")
  fi
  if ! interruptible "$sim" export "$name" "$work/volume.img" "${range[@]}" >/dev/null 2>"$work/err"; then
    echo "$name: FAIL export"; sed 's/^/  /' "$work/err"; failed=$((failed + 1)); continue
  fi
  status=0
  interruptible "$fsck" -n "$work/volume.img" >"$work/fsck" 2>&1 || status=$?
  # The format writes "NO NAME" in the boot sector and the label in the root directory only;
  # fsck.fat notes that (exit 1) and would copy the label. That one note is accepted, and said;
  # anything else it says is a finding.
  noted=""
  if [ "$status" = 1 ] && grep -q "$label_note" "$work/fsck" &&
     ! grep -v -E "^(fsck\.fat |$label_note|  Auto-copying volume label from root directory to boot sector\.\$|Leaving filesystem unchanged\.\$|.* clusters\$|\$)" "$work/fsck" >/dev/null; then
    status=0
    noted=" (its label note accepted, below)"
    grep -o "$label_note.*" "$work/fsck" | head -n 1 >>"$work/notes"
  fi
  if [ "$status" != 0 ]; then
    echo "$name: FAIL fsck.fat"; sed 's/^/  /' "$work/fsck"; failed=$((failed + 1)); continue
  fi
  rm -f "$work/volume.img"
  echo "$name: boots, volume passes fsck.fat$noted"
done
doing="after the drives' own checks above"
if [ -s "$work/notes" ]; then
  echo "fsck.fat's label note, accepted (the format writes \"NO NAME\" in the boot sector, the label in the root directory):"
  sort "$work/notes" | uniq -c |
    awk '{ n = $1; text = substr($0, index($0, n) + length(n) + 1); printf "  %s (%d drive%s)\n", text, n, n == 1 ? "" : "s" }'
fi

if [ "$not_opened" -gt 0 ]; then
  if [ "$not_opened" = 1 ]; then
    unchecked="1 drive could not be opened by this user; its line above says why"
  else
    unchecked="$not_opened drives could not be opened by this user; their lines above say why"
  fi
fi

# Checkline checks every drive of the line at once; its last line counts them. A drive it failed
# or did not recognise fails; one it did not come to (a run that did not start, was stopped or
# timed out, a drive this user may not open) is not checked by it.
if [ "$qc" = 1 ]; then
  run=("$bin/checkline" --sim --no-splash --produce --screenshot "$work/checkline.png" --quit --timeout "$timeout")
  code=0
  doing="during Checkline's quality check, after the drives' own checks above"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${CORVANE_HEADLESS:-}" ]; then
    run_interruptibly tree "${run[@]}" >"$work/checkline" 2>&1 || code=$?
  else
    # Checkline on an Xvfb of its own, in a session of their own: a signal goes on to Checkline
    # alone (its pid in $work/checkline.pid), which closes as its window would.
    x_server_apart "$work/x" "$work/checkline.pid" "${run[@]}"
    run_interruptibly "$work/checkline.pid" "${x_apart[@]}" >"$work/checkline" 2>&1 || code=$?
  fi
  if [ -n "$interrupted" ]; then
    # How far it came, in its own words.
    grep -E '^Checkline: ([0-9]+ drives? on the line:|ended before the line was done)' "$work/checkline" || true
    cut_short
  fi
  summary=$(grep -E '^Checkline: [0-9]+ drives? on the line:' "$work/checkline" | tail -n 1 || true)
  if [ -z "$summary" ]; then
    echo "Checkline: no result"
    echo "check-line.sh: Checkline's quality check did not run (exit code $code):" >&2
    sed 's/^/  /' "$work/checkline" >&2
    unchecked="${unchecked:+$unchecked; }Checkline's quality check did not run (its lines above say why)"
  else
    echo "$summary"
    passed=$(sed -n 's/.*: \([0-9]*\) passed,.*/\1/p' <<<"$summary")
    fails=$(grep -cE '^Checkline: slot [0-9]+, .*: (failed|not recognised)' "$work/checkline" || true)
    if [ "${passed:-0}" != "${#drives[@]}" ]; then
      echo "check-line.sh: Checkline passed ${passed:-0} of ${#drives[@]} drives" >&2
      # Each drive it did not pass, with its code and the code's text.
      grep -E '^Checkline: slot [0-9]+, .*: (failed|stopped|not |pulled)' "$work/checkline" | sed 's/^/  /' >&2 || true
      [ "$fails" = 0 ] || failed=$((failed + 1))
      # The drives this user may not open are said above already; Checkline's own code is not this one's.
      refused=$(sed -n 's/.*, \([0-9]*\) not opened,.*/\1/p' <<<"$summary")
      if [ "$((${passed:-0} + fails + ${refused:-0}))" -lt "${#drives[@]}" ] || [ "${refused:-0}" != "$not_opened" ]; then
        reason=$(grep -E '^Checkline: (ended before the line was done|[0-9]+ drives? could not be opened)' \
                 "$work/checkline" | tail -n 1 | sed -e 's/^Checkline: //' -e 's/ (exit code [0-9]*)$//')
        unchecked="${unchecked:+$unchecked; }Checkline's quality check did not come to every drive${reason:+ ($reason)}"
      elif [ "$fails" = 0 ]; then
        qc_passed_others=1
      fi
    fi
  fi
fi

if [ "$failed" -ne 0 ]; then
  [ -z "$unchecked" ] || echo "check-line.sh: besides, $unchecked" >&2
  echo "check-line.sh: the line does not check out" >&2
  exit 1
fi
if [ -n "$unchecked" ]; then
  if [ "$not_opened" = 0 ]; then
    not_checked "$unchecked; the drives' own checks above passed"
  elif [ "$qc_passed_others" = 1 ]; then
    not_checked "$unchecked; the other drives passed their own checks and Checkline's quality check above"
  fi
  not_checked "$unchecked; the other drives' own checks above passed"
fi
if [ "$qc" = 1 ]; then
  echo "All ${#drives[@]} drives boot, pass fsck.fat and Checkline's quality check."
else
  echo "All ${#drives[@]} drives boot."
fi
