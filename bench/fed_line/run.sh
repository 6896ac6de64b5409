#!/usr/bin/env bash
# The fed line (fed_line_bench.cpp): Pressline fed a pool of drives by a handler machine over the
# TCP plug-in and through the bridge program, both at once, each in a program folder and line of
# its own. Builds what it needs, runs, and says where each transport's summary is.
#   bench/fed_line/run.sh [--drives N] [--minutes M] [--hogs H] [--seed S] [--out DIR] [--only tcp|bridge]
#     --drives N    drives fed per transport, 16-512 [512]
#     --minutes M   the longest feed per transport [20]
#     --hogs H      busy loops kept running meanwhile, ended when the run ends [0]
#     --seed S      the drives' fates and the handler's choices [1]
#     --out DIR     where the records go [build/fed-line-<time>]
#     --only T      one transport
# Exit 0 when every transport read no wrong P and left no start unresolved.
# More knobs, in the environment: FED_FAIL_PERCENT [20] drives made to fail, FED_SLOW_PERCENT [20]
# slow to identify, FED_TIMED_PERCENT [25] every command taking a device's time,
# FED_AWKWARD_PERCENT [30] slots swapped at awkward moments.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
drives=512 minutes=20 hogs=0 seed=1 only="" out="$root/build/fed-line-$(date +%Y%m%d-%H%M%S)"
while [ $# -gt 0 ]; do
  case "$1" in
    --drives) drives=$2; shift ;;
    --minutes) minutes=$2; shift ;;
    --hogs) hogs=$2; shift ;;
    --seed) seed=$2; shift ;;
    --out) out=$(realpath -m -- "$2"); shift ;;
    --only) only=$2; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
cd "$root"
cmake --build --preset default -j3 --target fed_line_bench >/dev/null
mkdir -p "$out"
pids=()
hog_pids=()
stop() {
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap stop EXIT INT TERM
for ((h = 0; h < hogs; h++)); do
  sh -c 'while :; do :; done' &
  hog_pids+=($!)
done
filters=()
case "$only" in
  "") filters=(TcpPlugin Bridge) ;;
  tcp) filters=(TcpPlugin) ;;
  bridge) filters=(Bridge) ;;
  *) echo "run.sh: --only takes tcp or bridge" >&2; exit 2 ;;
esac
for f in "${filters[@]}"; do
  FED_DRIVES=$drives FED_MINUTES=$minutes FED_SEED=$seed FED_OUT="$out" \
    build/bench/fed_line_bench --gtest_filter="*FedLine*/$f" >"$out/run-$f.txt" 2>&1 &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
pids=()
for f in "${filters[@]}"; do cat "$out/summary-$f.txt" 2>/dev/null || echo "$f: no summary (see $out/run-$f.txt)"; done
echo "records in $out"
exit $status
