#!/usr/bin/env bash
# The Windows DLLs, x86 and x64, and the flasher under Wine over a USB
# device, in one boot of the QEMU guest (tests/guest/boot-guest.sh
# --host-root --usb). The guest runs the host's own Wine from the read-only
# share of the host's root; the work folder (Wine prefix, results) is the
# writable share. Inside the guest, the strict simulated bootloader is a USB
# gadget on dummy_hcd (DEVICE_PROGRAM), enumerated by usbhid as a board is,
# and Wine's bus driver reaches it through /dev/hidrawN. One Wine prefix of
# x64 Windows runs both architectures' programs, as such a PC does. Two
# boards in turn, each new to the bus:
#   x86  vellix.exe flash SAMPLE                  the flasher, one link per run
#        vellix_host_flash_library.exe SAMPLE     VellixFlash.dll, one link per flash
#        vellix_host_real_stack.exe SAMPLE        the five exports of Vellix.dll,
#                                                 ending with the jump
#   x64  the same two hosts of the x64 build, with its DLLs
# check_run.py then compares what each device received and held after each
# host with the sample and prints the time per record.
#   run-wine-guest.sh DEVICE_PROGRAM WIN32_BIN_DIR WIN64_BIN_DIR SAMPLE_HEX WORK_DIR [PREFIX]
# WIN32_BIN_DIR holds the x86 Vellix.dll, VellixFlash.dll, vellix.exe and the
# two hosts, WIN64_BIN_DIR the x64 DLLs and hosts. PREFIX (WORK_DIR.prefix
# unless given) is the guest's Wine prefix, made once
# (tests/wine/wine-prefix.sh) and copied into WORK_DIR for each run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 5 ] || [ $# -eq 6 ] ||
  { echo "usage: $0 DEVICE_PROGRAM WIN32_BIN_DIR WIN64_BIN_DIR SAMPLE_HEX WORK_DIR [PREFIX]" >&2; exit 2; }
device=$(realpath "$1") sample=$(realpath "$4")
mkdir -p "$5"
work=$(realpath "$5")
made_prefix=${6:-$work.prefix}
[ -d "$3" ] || { echo "run-wine-guest: $3 missing: build the x64 tree first (cmake --build --preset win64)" >&2; exit 1; }
win32=$(realpath "$2") win64=$(realpath "$3")
for f in "$win32/Vellix.dll" "$win32/VellixFlash.dll" "$win32/vellix.exe" "$device" "$sample" \
         "$win64/Vellix.dll" "$win64/VellixFlash.dll"; do
  [ -e "$f" ] || { echo "run-wine-guest: $f missing" >&2; exit 1; }
done
for dir in "$win32" "$win64"; do
  for f in vellix_host_real_stack.exe vellix_host_flash_library.exe; do
    [ -e "$dir/$f" ] || { echo "run-wine-guest: $dir/$f missing: build both Windows trees first" >&2; exit 1; }
  done
done

# The prefix is made on the host, where Wine starts in seconds, once, with
# the two winebus settings Wine needs to find hidraw devices without udevd.
# Each run gets its own copy (hard links: Wine replaces its registry files
# rather than writing into them), with no host wineserver on it.
find "$work" -mindepth 1 -delete 2>/dev/null || rm -rf "${work:?}"/*
mkdir -p "$work"/{home,out/x86,out/x64}
prefix_start=$(date +%s%N)
bash "$here/../wine/wine-prefix.sh" make "$made_prefix" win64 --hidraw
bash "$here/../wine/wine-prefix.sh" stop "$made_prefix"
cp -al "$made_prefix" "$work/prefix"
export WINEPREFIX=$work/prefix WINEDEBUG=-all HOME=$work/home WINEDLLOVERRIDES="mscoree,mshtml="
echo "prefix ready in $(( ($(date +%s%N) - prefix_start) / 1000000 )) ms"

# Windows paths of the files the guest programs open (Z: is the root).
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

cat > "$work/inside.sh" <<INSIDE
#!/bin/bash
# Runs in the guest, chrooted into the host's root.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all HOME='$work/home' WINEDLLOVERRIDES='mscoree,mshtml='
out='$work/out'
t0=\$(date +%s%N)
stamp() { echo "[\$(( (\$(date +%s%N) - t0) / 1000000 )) ms] \$*"; }

# Each hidraw node made with one mknod() in the tmpfs /dev (under umask 0:
# mknod -m would change the mode after), and removed when its device has
# gone: Wine's watch on /dev takes a node's later change of attributes for a
# removal, and the node's board was then lost to Wine. The gadget's own node
# (hidgN, the device side) likewise.
nodes() {
  while :; do
    for d in /sys/class/hidraw/hidraw* /sys/class/hidg/hidg*; do
      [ -e "\$d/dev" ] || continue
      n=\${d##*/}
      [ -e "/dev/\$n" ] || { IFS=: read -r ma mi < "\$d/dev" && (umask 0; mknod "/dev/\$n" c "\$ma" "\$mi"); }
    done
    for f in /dev/hidraw* /dev/hidg*; do
      [ -e "\$f" ] || continue
      [ -e "/sys/class/hidraw/\${f##*/}" ] || [ -e "/sys/class/hidg/\${f##*/}" ] || rm -f "\$f"
    done
    sleep 0.05
  done
}
nodes &

wait_file() {  # FILE SECONDS
  local i
  for ((i = 0; i < \$2 * 10; i++)); do [ -e "\$1" ] && return 0; sleep 0.1; done
  return 1
}

wineserver -p300
stamp "wineserver started"

# One Wine program stays up all along, so that Wine's services, the bus
# driver among them, run on from one host program to the next.
wine '$win64/vellix_host_real_stack.exe' --keep 700 >/dev/null 2>&1 </dev/null &

# board ARCH: a new board on the bus, its record in out/ARCH.
board() {
  '$device' "\$out/\$1" "\$out/\$1/stop" 600 2> "\$out/\$1/device.log" &
  dev=\$!
  wait_file "\$out/\$1/ready" 10 || stamp "no device"
  stamp "\$1 board: device on \$(cat "\$out/\$1/ready" 2>/dev/null)"
}
# host ARCH NAME COMMAND...: one host program on ARCH's board.
host() {
  local arch=\$1 name=\$2; shift 2
  local start=\$(date +%s%N)
  timeout 240 "\$@" > "\$out/\$arch/\$name.txt" 2> "\$out/\$arch/\$name.err" < /dev/null
  echo \$? > "\$out/\$arch/\$name.rc"
  stamp "\$arch \$name: exit \$(cat "\$out/\$arch/\$name.rc") after \$(( (\$(date +%s%N) - start) / 1000000 )) ms"
}
# snapshot ARCH N: the device's flash as the last host left it.
snapshot() {
  touch "\$out/\$1/snapshot.\$2"
  wait_file "\$out/\$1/snapshot.\$2.done" 10 || stamp "no snapshot \$2 of \$1"
}
# board_done ARCH: the exports' jump sent the board away; or it is stopped.
board_done() {
  touch "\$out/\$1/stop"
  wait \$dev
  echo \$? > "\$out/\$1/device.rc"
}

# The flasher and the flash library leave the device in its bootloader; the
# exports end with the jump, and the board leaves the bus.
board x86
host x86 flasher wine '$win32/vellix.exe' flash '$(winpath "$sample")' --wait 120
snapshot x86 1
host x86 library wine '$win32/vellix_host_flash_library.exe' '$(winpath "$sample")'
snapshot x86 2
host x86 exports wine '$win32/vellix_host_real_stack.exe' '$(winpath "$sample")'
board_done x86

# The next board comes while Wine runs, under the hidraw number the last
# one left.
board x64
host x64 library wine '$win64/vellix_host_flash_library.exe' '$(winpath "$sample")'
snapshot x64 1
host x64 exports wine '$win64/vellix_host_real_stack.exe' '$(winpath "$sample")'
board_done x64
stamp "guest done"
sync
INSIDE
chmod +x "$work/inside.sh"

cat > "$work/guest.sh" <<GUEST
r=\$NEWROOT
# A tmpfs /dev whose nodes are made once each (see nodes() above).
mount -t tmpfs -o mode=755 tmpfs \$r/dev
mkdir \$r/dev/shm \$r/dev/pts
mount -t tmpfs tmpfs \$r/dev/shm
mknod -m 666 \$r/dev/null c 1 3
mknod -m 666 \$r/dev/zero c 1 5
mknod -m 666 \$r/dev/random c 1 8
mknod -m 666 \$r/dev/urandom c 1 9
mknod -m 666 \$r/dev/tty c 5 0
chroot \$r /bin/bash '$work/inside.sh'
GUEST

# Wine's processes run side by side: a second vCPU shortens the emulated run.
cpus=$(( $(nproc) < 2 ? 1 : 2 ))
status=0
bash "$here/../guest/boot-guest.sh" --host-root --usb --cpus "$cpus" --memory 2048 --time-limit 600 \
  "$work/guest.sh" "$work" || status=$?
[ "$status" -eq 0 ] || { rm -rf "$work/prefix"; exit 1; }
rc=0
/usr/bin/python3 "$here/check_run.py" "$sample" "$work/out/x86" flasher,library,exports \
  "$work/out/x64" library,exports || rc=$?
# The copy of the prefix goes; the results stay.
rm -rf "$work/prefix"
exit "$rc"
