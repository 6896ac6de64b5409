#!/usr/bin/env bash
# Checks every drive of the simulated line after production, as a buyer would meet it: the
# drive boots (its firmware finds sound system blocks and the audit finds nothing), its FAT
# volume passes fsck.fat -n, and Checkline's quality check passes it. Exit 0 only when every
# drive on the line passes all three. fsck.fat exits 1 on every produced volume, noting that the
# label stands in the root directory only (the boot sector says "NO NAME"); that one note is
# accepted, and printed once after the drives' lines; anything else fsck.fat says fails the drive.
#
#   scripts/check-line.sh [--bin DIR] [--boot-only] [--timeout SECONDS]
#     --bin DIR        the program folder [build/bin]
#     --boot-only      the boot check only (taken by itself for a line of CV2321 drives: their
#                      engine writes no file system and Checkline does not check them)
#     --timeout S      the longest wait for Checkline's check [600]
# The line is $CORVANE_SIM_DIR (default: <runtime folder>/sim-line), as for scripts/run.sh.
# Without a display Checkline runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
root=$(pwd)

bin="$root/build/bin"
timeout=600
qc=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) shift; bin=$(realpath -m "${1:?--bin needs a folder}") ;;
    --boot-only) qc=0 ;;
    --timeout) shift; timeout="${1:?--timeout needs seconds}" ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "check-line.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

sim="$bin/corvane-sim"
[ -x "$sim" ] || { echo "check-line.sh: $sim missing; build it first" >&2; exit 1; }
if ! "$sim" list | awk '$1 == "port" && $3 ~ /^dev/ && $4 != "CV4421" { found = 1 } END { exit !found }'; then
  qc=0
fi
tools=("$sim")
[ "$qc" = 1 ] && tools+=("$bin/checkline")
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || { echo "check-line.sh: $tool missing; build it first" >&2; exit 1; }
done
fsck=$(PATH="$PATH:/usr/sbin:/sbin" command -v fsck.fat || true)
[ -n "$fsck" ] || [ "$qc" = 0 ] || { echo "check-line.sh: fsck.fat missing (scripts/install-deps.sh installs dosfstools)" >&2; exit 1; }

mapfile -t drives < <("$sim" list | awk '$1 == "port" && $3 ~ /^dev/ { print $3 }')
[ "${#drives[@]}" -gt 0 ] || { echo "check-line.sh: no drive on the line" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
label_note='There is no label in boot sector, but there is volume label'

for name in "${drives[@]}"; do
  if ! "$sim" check "$name" >"$work/check" 2>&1; then
    echo "$name: FAIL boot"; sed 's/^/  /' "$work/check"; failed=$((failed + 1)); continue
  fi
  if [ "$qc" = 0 ]; then echo "$name: boots"; continue; fi
  # The FAT volume: the first partition when sector 0 holds a partition table, else the whole store.
  if ! "$sim" export "$name" "$work/head.img" --sectors 1 >/dev/null 2>"$work/err"; then
    echo "$name: FAIL export"; sed 's/^/  /' "$work/err"; failed=$((failed + 1)); continue
  fi
  signature=$(od -An -tx1 -j510 -N2 "$work/head.img" | tr -d ' ')
  type=$(od -An -tu1 -j450 -N1 "$work/head.img" | tr -d ' ')
  read -r first count < <(od -An -tu4 -j454 -N8 "$work/head.img")
  range=()
  if [ "$signature" = 55aa ] && [ "$type" != 0 ] && [ "$first" -gt 0 ] && [ "$count" -gt 0 ]; then
    range=(--first "$first" --sectors "$count")
  fi
  if ! "$sim" export "$name" "$work/volume.img" "${range[@]}" >/dev/null 2>"$work/err"; then
    echo "$name: FAIL export"; sed 's/^/  /' "$work/err"; failed=$((failed + 1)); continue
  fi
  status=0
  "$fsck" -n "$work/volume.img" >"$work/fsck" 2>&1 || status=$?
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
if [ -s "$work/notes" ]; then
  echo "fsck.fat's label note, accepted (the format writes \"NO NAME\" in the boot sector, the label in the root directory):"
  sort "$work/notes" | uniq -c |
    awk '{ n = $1; text = substr($0, index($0, n) + length(n) + 1); printf "  %s (%d drive%s)\n", text, n, n == 1 ? "" : "s" }'
fi

# Checkline checks every drive of the line at once; its last line counts them.
if [ "$qc" = 1 ]; then
run=("$bin/checkline" --sim --no-splash --produce --screenshot "$work/checkline.png" --quit --timeout "$timeout")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${CORVANE_HEADLESS:-}" ]; then
  "${run[@]}" >"$work/checkline" 2>&1 || true
else
  xvfb-run -a -s "-screen 0 1600x1000x24" "${run[@]}" >"$work/checkline" 2>&1 || true
fi
summary=$(grep -E '^Checkline: [0-9]+ drives? on the line:' "$work/checkline" | tail -n 1 || true)
echo "${summary:-Checkline: no result}"
passed=$(sed -n 's/.*: \([0-9]*\) passed,.*/\1/p' <<<"$summary")
if [ "${passed:-0}" != "${#drives[@]}" ] || grep -q 'time-out' <<<"$summary"; then
  echo "check-line.sh: Checkline passed ${passed:-0} of ${#drives[@]} drives" >&2
  # Each drive it did not pass, with its code and the code's text.
  grep -E '^Checkline: slot [0-9]+, .*: (failed|stopped|not |pulled)' "$work/checkline" | sed 's/^/  /' >&2 || true
  [ -n "$summary" ] || sed 's/^/  /' "$work/checkline" >&2
  failed=$((failed + 1))
fi
fi

if [ "$failed" -ne 0 ]; then
  echo "check-line.sh: the line does not check out" >&2
  exit 1
fi
if [ "$qc" = 1 ]; then
  echo "All ${#drives[@]} drives boot, pass fsck.fat and Checkline's quality check."
else
  echo "All ${#drives[@]} drives boot."
fi
