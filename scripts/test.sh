#!/usr/bin/env bash
# Installs what is missing, builds the whole tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
no_options "$0" "$@"
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
