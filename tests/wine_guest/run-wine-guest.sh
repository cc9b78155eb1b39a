#!/usr/bin/env bash
# The Windows DLL and the flasher under Wine over the kernel's HID stack, in
# one boot of the QEMU guest of tests/guest/. The guest runs the host's own
# Wine from a read-only 9p share of the host's root; the work folder (Wine
# prefix, results) is a second, writable share. Inside the guest, the strict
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

kernel_dir=$(bash "$here/../guest/fetch-kernel.sh")
mod_dir=$(bash "$here/fetch-modules.sh")
busybox=/bin/busybox
[ -x "$busybox" ] || { echo "run-wine-guest: $busybox missing (package busybox-static)" >&2; exit 1; }

# The prefix is made on the host, where Wine starts in seconds, once, with
# the two winebus settings Wine needs to find hidraw devices without udevd.
# Each run gets its own copy (hard links: Wine replaces its registry files
# rather than writing into them), with no host wineserver on it.
find "$work" -mindepth 1 -delete 2>/dev/null || rm -rf "${work:?}"/*
mkdir -p "$work"/{home,out,root}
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

root=$work/root
mkdir -p "$root"/{bin,modules,proc,sys,dev,newroot}
cp "$busybox" "$root/bin/busybox"
cp "$mod_dir"/*.ko "$root/modules/"
for m in hid uhid hid-generic; do cp "$kernel_dir/$m.ko" "$root/modules/"; done
{ cat "$mod_dir/load-order"; printf '%s\n' hid uhid hid-generic; } > "$root/modules/load-order"

cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for m in \$(cat /modules/load-order); do insmod /modules/\$m.ko || echo "insmod \$m failed"; done
r=/newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot \$r || echo "mount hostroot failed"
mount -t proc proc \$r/proc
mount -t sysfs sysfs \$r/sys
mount -t tmpfs -o mode=755 tmpfs \$r/dev
mount -t tmpfs tmpfs \$r/run
# Wine needs a writable /tmp of its own, but the checkout (and so this run's
# folder) may itself live under the host's /tmp: keep its folders visible.
mkdir \$r/run/hosttmp
mount -o bind \$r/tmp \$r/run/hosttmp
mount -t tmpfs tmpfs \$r/tmp
for e in \$r/run/hosttmp/*; do
  [ -d "\$e" ] || continue
  case "\${e##*/}" in wine-*) continue ;; esac  # Wine's server folders: the guest makes its own
  mkdir -p "\$r/tmp/\${e##*/}" && mount -o bind "\$e" "\$r/tmp/\${e##*/}"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work "\$r"'$work' || echo "mount work failed"
mkdir \$r/dev/shm \$r/dev/pts
mount -t tmpfs tmpfs \$r/dev/shm
mknod -m 666 \$r/dev/null c 1 3
mknod -m 666 \$r/dev/zero c 1 5
mknod -m 666 \$r/dev/random c 1 8
mknod -m 666 \$r/dev/urandom c 1 9
mknod -m 666 \$r/dev/tty c 5 0
IFS=: read ma mi < /sys/class/misc/uhid/dev
mknod -m 600 \$r/dev/uhid c \$ma \$mi
echo VELLIX-GUEST-START
chroot \$r /bin/bash '$work/inside.sh'
echo "VELLIX-GUEST-EXIT \$?"
sync
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

start=$(date +%s%N)
status=0
# Bounded: the guest powers off by itself; the limit is for one that hangs.
# QEMU's option lists take a comma inside a value doubled.
timeout 420 qemu-system-x86_64 -accel tcg -smp 1 -m 1536 -nodefaults -display none -no-reboot \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="${work//,/,,}",mount_tag=work,security_model=none,multidevs=remap \
  -serial "file:$work/console.log" || status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))

tr -d '\r' < "$work/console.log"
echo "guest run: $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s (qemu exit $status, kernel $(basename "$kernel_dir"))"
[ "$status" -eq 0 ] || { echo "qemu failed or timed out" >&2; exit 1; }
grep -aq '^VELLIX-GUEST-EXIT 0$' <(tr -d '\r' < "$work/console.log") || { echo "the guest script failed" >&2; exit 1; }
rc=0
/usr/bin/python3 "$here/check_run.py" "$work/out" "$sample" || rc=$?
# The copy of the prefix and the guest's root go; the results stay.
rm -rf "$work/prefix" "$work/root" "$work/initramfs.cpio"
exit "$rc"
