#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus for FUZZ_SECONDS
# seconds [20].
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
no_options "$0" "$@"
seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target fuzz-all
status=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== $name (${seconds}s)"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$name-" "$work" 2>build-fuzz/$name.log; then
    tail -n 40 build-fuzz/$name.log
    status=1
  else
    tail -n 1 build-fuzz/$name.log
  fi
  rm -rf "$work"
done
exit $status
