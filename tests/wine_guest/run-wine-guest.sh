#!/usr/bin/env bash
# The Windows DLL and the flasher under Wine over the kernel's HID stack, in
# one boot of the QEMU guest (tests/guest/boot-guest.sh --host-root). The
# guest runs the host's own Wine from the read-only share of the host's root;
# the work folder (Wine prefix, results) is the writable share. Inside the guest, the strict
# simulated bootloader is a uhid device (DEVICE_PROGRAM) and Wine's bus
# driver reaches it through /dev/hidrawN:
#   vellix.exe flash SAMPLE                  the flasher, one link per run
#   vellix_host_flash_library.exe SAMPLE     VellixFlash.dll, one link per flash
#   vellix_host_real_stack.exe SAMPLE        the five exports of Vellix.dll
# check_run.py then compares what the devices received and hold with the
# sample and prints the time per record.
#   run-wine-guest.sh DEVICE_PROGRAM WIN_BIN_DIR SAMPLE_HEX WORK_DIR [PREFIX]
# WIN_BIN_DIR holds Vellix.dll, VellixFlash.dll, vellix.exe and the two hosts.
# PREFIX (WORK_DIR.prefix unless given) is the guest's Wine prefix, made once
# (tests/wine/wine-prefix.sh) and copied into WORK_DIR for each run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 4 ] || [ $# -eq 5 ] || { echo "usage: $0 DEVICE_PROGRAM WIN_BIN_DIR SAMPLE_HEX WORK_DIR [PREFIX]" >&2; exit 2; }
device=$(realpath "$1") winbin=$(realpath "$2") sample=$(realpath "$3")
mkdir -p "$4"
work=$(realpath "$4")
made_prefix=${5:-$work.prefix}
for f in "$winbin/Vellix.dll" "$winbin/VellixFlash.dll" "$winbin/vellix.exe" "$winbin/vellix_host_real_stack.exe" \
         "$winbin/vellix_host_flash_library.exe" "$device" "$sample"; do
  [ -e "$f" ] || { echo "run-wine-guest: $f missing" >&2; exit 1; }
done

# The prefix is made on the host, where Wine starts in seconds, once, with
# the two winebus settings Wine needs to find hidraw devices without udevd.
# Each run gets its own copy (hard links: Wine replaces its registry files
# rather than writing into them), with no host wineserver on it.
find "$work" -mindepth 1 -delete 2>/dev/null || rm -rf "${work:?}"/*
mkdir -p "$work"/{home,out}
prefix_start=$(date +%s%N)
bash "$here/../wine/wine-prefix.sh" make "$made_prefix" win32 --hidraw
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

# Each hidraw node made with one mknod() in the tmpfs /dev, and removed when
# its device has gone: Wine's watch on /dev takes any later change of a
# node's attributes for a removal.
nodes() {
  while :; do
    for d in /sys/class/hidraw/hidraw*; do
      [ -e "\$d/dev" ] || continue
      n=\${d##*/}
      [ -e "/dev/\$n" ] || { IFS=: read -r ma mi < "\$d/dev" && mknod -m 666 "/dev/\$n" c "\$ma" "\$mi"; }
    done
    for f in /dev/hidraw*; do
      [ -e "\$f" ] || continue
      [ -e "/sys/class/hidraw/\${f##*/}" ] || rm -f "\$f"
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
wine '$winbin/vellix_host_real_stack.exe' --keep 400 >/dev/null 2>&1 </dev/null &

# One device for every host: the flasher first, then the flash library
# (both leave the device in its bootloader), then the exports, which end with
# the jump. Wine never has to see a device arrive after it started.
'$device' "\$out" "\$out/stop" 300 2> "\$out/device.log" &
dev=\$!
wait_file "\$out/ready" 10 || stamp "no device"
stamp "device on \$(cat "\$out/ready" 2>/dev/null)"

host() {  # NAME COMMAND...
  local name=\$1; shift
  local start=\$(date +%s%N)
  timeout 200 "\$@" > "\$out/\$name.txt" 2> "\$out/\$name.err" < /dev/null
  echo \$? > "\$out/\$name.rc"
  stamp "\$name: exit \$(cat "\$out/\$name.rc") after \$(( (\$(date +%s%N) - start) / 1000000 )) ms"
}

host flasher wine '$winbin/vellix.exe' flash '$(winpath "$sample")' --wait 120
touch "\$out/snapshot"
wait_file "\$out/snapshot.done" 10 || stamp "no snapshot"
host library wine '$winbin/vellix_host_flash_library.exe' '$(winpath "$sample")'
touch "\$out/snapshot2"
wait_file "\$out/snapshot2.done" 10 || stamp "no second snapshot"
host exports wine '$winbin/vellix_host_real_stack.exe' '$(winpath "$sample")'
touch "\$out/stop"
wait \$dev
echo \$? > "\$out/device.rc"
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
IFS=: read ma mi < /sys/class/misc/uhid/dev
mknod -m 600 \$r/dev/uhid c \$ma \$mi
chroot \$r /bin/bash '$work/inside.sh'
GUEST

status=0
bash "$here/../guest/boot-guest.sh" --host-root --memory 1536 --time-limit 420 "$work/guest.sh" "$work" || status=$?
[ "$status" -eq 0 ] || { rm -rf "$work/prefix"; exit 1; }
rc=0
/usr/bin/python3 "$here/check_run.py" "$work/out" "$sample" || rc=$?
# The copy of the prefix goes; the results stay.
rm -rf "$work/prefix"
exit "$rc"
