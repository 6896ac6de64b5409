#!/usr/bin/env bash
# Pressline itself on a simulated line of USB 3.0 drives, each command taking a device's time
# (every drive: `corvane-sim fault NAME action=delay delay_ms=1 ms_per_mib=10 count=0`): sixteen
# drives against one, from the program's start to the last result (as Pressline reports it in its
# unattended summary). Each round makes two new lines, runs the one drive and the sixteen in turn
# (alternating which goes first) and takes the ratio; the figures are medians over the rounds.
# Aim: the ratio that the slots' own 100 ms spacing of starts leaves (about 1.35 here), nothing
# serial beyond it.
#
#   bench/line_bench.sh [--rounds N] [--bin DIR]
#     --rounds N   rounds [5]
#     --bin DIR    the program folder [build/bin]; built as scripts/run.sh builds it
#
# Runs in a runtime folder of its own, so a Pressline of the user is neither seen nor disturbed.
#
# On the shared 8-core build machine (load average 7 to 9), medians of 5 rounds: one drive
# 4.24 s, sixteen 5.64 s, ratio 1.32 (1.30 to 1.34). Before, with each slot's identification
# waiting for the one before it: one drive 4.36 s, sixteen 8.24 s, ratio 1.89 (load 12). With
# the simulator writing each command's effect to its files at once, load 2.4: one drive 4.07 s,
# sixteen 5.57 s, ratio 1.37. With drives of twice that capacity (3,948,544 KB), load 0.3: one
# drive 4.03 s, sixteen 5.54 s, ratio 1.38.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
root=$(pwd)
bin="$root/build/bin"
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) shift; rounds="${1:?--rounds needs a number}" ;;
    --bin) shift; bin=$(realpath -m "${1:?--bin needs a folder}") ;;
    -h|--help) usage "$0"; exit 0 ;;
    *) echo "line_bench.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$rounds" in ''|*[!0-9]*|0) echo "line_bench.sh: --rounds must be a positive number" >&2; exit 2 ;; esac
for f in pressline corvane-sim; do
  [ -x "$bin/$f" ] || { echo "line_bench.sh: $bin/$f missing; build it first (scripts/run.sh builds it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/line-bench-XXXXXX)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
export CORVANE_RUNTIME_DIR="$work/runtime"
mkdir -p -m 0700 "$CORVANE_RUNTIME_DIR"
# A program folder of its own (the user's keeps its settings), prepared as scripts/run.sh
# prepares one, but with the drives waiting for Start: every run starts all slots at once, as
# the Start button does, once the line is identified.
cp -a "$bin" "$work/bin"
bin="$work/bin"
CORVANE_SIM_DIR="$work/prepared" scripts/prepare-sim-data.sh --bin "$bin" --devices 1 --no-auto-production >/dev/null
# The drives' profile with the delays slept: each command then takes the time the rule gives it.
profile="$work/profile.ini"
{ cat "$bin/sim-line-files/profile.ini"; printf '\n[TIMING]\nREAL_TIME=1\n'; } >"$profile"

# One run on a new line of N drives; prints the seconds from the start to the last result.
run_line() {
  local devices=$1 line="$work/line-$1" out="$work/out-$1" name summary
  rm -rf "$line"
  export CORVANE_SIM_DIR="$line"
  "$bin/corvane-sim" create --hubs 2 --ports 8 --devices "$devices" --profile "$profile" --blank >/dev/null
  for name in $("$bin/corvane-sim" list | sed -n 's/^ *port [0-9]*: \(dev[0-9]*\) .*/\1/p'); do
    "$bin/corvane-sim" fault "$name" action=delay delay_ms=1 ms_per_mib=10 count=0 >/dev/null
  done
  QT_QPA_PLATFORM=offscreen "$bin/pressline" --sim --produce --no-splash --screenshot "$work/shot.png" --quit --timeout 1200 \
    >"$out" 2>&1 || true
  summary=$(grep -E '^Pressline: [0-9]+ drives? on the line:' "$out" | tail -n 1 || true)
  if ! grep -q "^Pressline: $devices drives\\? on the line: $devices passed," <<<"$summary"; then
    echo "line_bench.sh: the line of $devices did not pass: ${summary:-no summary}" >&2
    sed 's/^/  /' "$out" >&2
    return 1
  fi
  sed -n 's/^Pressline: last result \([0-9.]*\) s after the start$/\1/p' "$out" | tail -n 1
  rm -rf "$line"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ones=() sixteens=() ratios=() loads=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    one=$(run_line 1); sixteen=$(run_line 16)
  else
    sixteen=$(run_line 16); one=$(run_line 1)
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  ratio=$(awk -v a="$sixteen" -v b="$one" 'BEGIN { printf "%.3f", a / b }')
  printf 'round %d: one drive %.3f s, sixteen %.3f s, ratio %s, load %s\n' "$round" "$one" "$sixteen" "$ratio" "$load"
  ones+=("$one") sixteens+=("$sixteen") ratios+=("$ratio") loads+=("$load")
done
printf 'median of %d rounds: one drive %s s, sixteen %s s, ratio %s (aim about 1.35), load %s\n' "$rounds" \
  "$(printf '%s\n' "${ones[@]}" | median)" "$(printf '%s\n' "${sixteens[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "$(printf '%s\n' "${loads[@]}" | median)"
