#!/usr/bin/env bash
# Pictures of the slot states, of the production page on a simulated line and of Mendline's
# window after a failed recovery and after one that kept its back-up, for a person to look at:
# frame/tests/take_screenshots.sh [folder] (default /tmp/frame-shots). Needs the built tree
# (scripts/test.sh) and xvfb-run. These are the tests' windows (a test program carries no version
# record, so "Version:" stays empty); scripts/take-docs-pictures.sh makes the pictures of docs/
# from the programs themselves.
set -euo pipefail
cd "$(dirname "$0")/../.."
folder=${1:-/tmp/frame-shots}
mkdir -p "$folder"
export CORVANE_SHOTS_DIR=$folder QT_QPA_PLATFORM=xcb
xvfb-run -a build/tests/frame_usb_slot_widget_ui_test --gtest_filter='*EveryStateHasItsLook*'
xvfb-run -a build/tests/frame_dialog_production_ui_test --gtest_filter='*Look*'
xvfb-run -a build/tests/mendline_dialog_recovery_ui_test --gtest_filter='*EveryTextOfARunsEnd*'
ls "$folder"/slot_*.png "$folder"/production_page.png "$folder"/mendline_*.png
