#!/usr/bin/env bash
# Pictures of the setup pages for a person to look at: builds a program folder with a sample
# configuration and flash lists, then runs setup-gallery under Xvfb.
# Usage: setup/gallery/shots.sh [build folder] [picture folder]
set -euo pipefail
build=${1:-build}
out=${2:-/tmp/setup-shots}
work=$(mktemp -d /tmp/setup-shots-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/2311/FlashList/2311" "$out"
cat > "$work/default.ini" <<'INI'
[CONFIG_FILE]
CurrentFile=line1.cfg
EnableQcInMp=1
INI
cat > "$work/line1.cfg" <<'INI'
[PRODUCTION]
FLASH_DETECT=1
DEFAULT_FLASH=SIMU3-B2
DEFAULT_FIRMWARE_VERSION=23110901
ENABLE_ReadWriteTest=1
ReadWriteTest_Partition=8
ReadWriteTest_TestSize=256.0
AUTO_PRODUCTION=1
DELAY=3
[OTHERS]
LOG_PATH=log
[CODE_BASE]
FLASH_LIST_01=lists
CODE_BANK_01=banks
[BIN_MP]
MP_OPTION=Sorting
MP_TYPE=Normal
EN_CAP=1
CAP_CRT=90
U2POWER=500
U3POWER=900
SORTING_ECC=24
[VENDOR]
USB_VID=1A2B
USB_PID=5566
USB_SN_MODE=0
USB_SN_FORMAT=L1$2yd$2md-$6nd
USB_SN_CURRENT=1234
USB_MANUFACTURE=Corvane Labs
USB_PRODUCT=Flash Drive
INQUIRY_VENDOR=CORVANE
INQUIRY_PRODUCT=USB DISK 3.0
INQUIRY_REVISION=1.00
[LED]
IDLE=1
STRENGTH=2
[AUTO_HANDLER]
CATALOG=1
IP=192.168.10.20
PORT=5025
COM_PORT=1
BAUD_RATE=9600
BYTE_SIZE=8
[QC_Check_Item]
Enable_QC=0
Check_PID=1
Check_VID=1
Check_FAT_Info=1
[PARTITION]
CDROM=1
CDROM_SIZE=4096
CDROM_ISO=C:\iso\driver.iso
LUN01_RATION=70
LUN0_LABEL=PUBLIC
LUN0_PRECOPY=C:\precopy
LUN0_PRECOPY_EN=1
LUN0_PUBLIC_EXFAT=1
LUN0_PUBLIC_FS=EXFAT
LUN1_LABEL=PRIVATE
LUN1_TYPE=1
LUN1_PASSWORD=2468
LUN1_HINT=13
INI
mkdir -p "$work/drives/c"
cat > "$work/drives/c/corvane_port_map.cfg" <<'INI'
[PORT_MAPPING]
P01_HUB_NAME=Simulated hub 1
P01_HUB_PATH=sim-hub-1
P01_PORT=1
P02_HUB_NAME=Simulated hub 1
P02_HUB_PATH=sim-hub-1
P02_PORT=2
P09_HUB_NAME=Simulated hub 2
P09_HUB_PATH=sim-hub-2
P09_PORT=1
INI
for part in SIMU3-A1:5AA531323334:2:1 SIMU3-B2:98DE94937651:4:2 SIMU3-C4:2C8400AA0011:8:1; do
  IFS=: read -r name id pce channel <<<"$part"
  printf '[FLASH_LIST]\nFLASH_ID=%s\nPART_NUM=%s\nPCE=%s\nCHANNEL=%s\n' "$id" "$name" "$pce" "$channel" \
    > "$work/lists/2311/FlashList/2311/$name.txt"
done
CORVANE_DRIVE_ROOT="$work/drives" CORVANE_RUNTIME_DIR="$work/run" \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/setup-gallery" "$work" "$out"
