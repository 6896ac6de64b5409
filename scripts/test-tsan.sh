#!/usr/bin/env bash
# The thread-heavy Qt-free modules again under ThreadSanitizer: the handler link, its plug-in
# host and the plug-ins' reader threads, the bridge link and the local link under it, and the
# slots with their runs (also Checkline's). Only their targets are built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/usage.sh
no_options "$0" "$@"
jobs=$(nproc)
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan
targets=$(cmake --build --preset tsan --target help | sed -n 's/^\(handler_[a-z0-9_]*_\(test\|helper\)\):.*/\1/p; s/^\(test-handler-[a-z-]*\):.*/\1/p; s/^\(Quillon\|Ravelin\|Ostrel\|Sorrel\):.*/\1/p; s/^\(frame_[a-z0-9_]*_\(test\|helper\)\):.*/\1/p; s/^\(checkline_[a-z0-9_]*_test\):.*/\1/p; s/^\(frame-fake-[a-zA-Z-]*\):.*/\1/p; s/^\(platform_local_link_[a-z]*\):.*/\1/p' | sort -u)
cmake --build --preset tsan -j "$jobs" --target $targets
ctest --preset tsan -j "$jobs" -R '^(handler_|frame_|checkline_|platform_local_link_)'
