#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the demo and the pictures of docs/ need;
# only what is missing (with apt-get, through sudo for a user other than root). It takes no
# arguments; scripts/run.sh and scripts/test.sh run it first.
#
#   scripts/install-deps.sh
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
no_options "$0" "$@"
packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libudev-dev libpugixml-dev libasio-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth fonts-wqy-microhei xdotool
  clang libclang-rt-14-dev
  dosfstools mtools exfatprogs e2fsprogs
  patchelf libcap2-bin
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
