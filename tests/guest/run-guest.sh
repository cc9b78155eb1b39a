#!/usr/bin/env bash
# Boots Debian's stock kernel under QEMU (software emulation, one vCPU) with a
# small busybox initramfs that holds the guest test program, its shared
# libraries (libvellix.so among them), the test images and the HID modules,
# and runs the program there. Its output comes back over the serial console;
# the run passes when the exit code the guest prints last is 0. The guest
# loads the USB stack too (dummy_hcd, usb_f_hid, usbhid) and mounts configfs,
# so that a test may serve its device as a USB gadget instead of over uhid.
# Each FILE given after WORK_DIR goes into the guest's /data beside the images.
#   run-guest.sh TEST_PROGRAM DATA_DIR WORK_DIR [FILE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 TEST_PROGRAM DATA_DIR WORK_DIR [FILE...]" >&2; exit 2; }
test_prog=$1 data=$2 work=$3
shift 3

kernel_dir=$(bash "$here/fetch-kernel.sh")
busybox=/bin/busybox  # busybox-static's: it needs no library in the guest
[ -x "$busybox" ] || { echo "run-guest: $busybox missing (package busybox-static)" >&2; exit 1; }

rm -rf "$work"
root=$work/root
mkdir -p "$root"/{bin,lib,lib64,modules,data,proc,sys,dev,tmp}
cp "$busybox" "$root/bin/busybox"
cp "$kernel_dir"/*.ko "$kernel_dir/load-order" "$root/modules/"
cp "$test_prog" "$root/bin/vellix_guest_test"
cp "$data/image.bin" "$data/image_segment.hex" "$root/data/"
for f in "$@"; do cp "$f" "$root/data/"; done

# The program's shared libraries as the host's loader resolves them; the
# loader itself keeps its path. A line is "NAME => PATH (ADDRESS)" or
# "PATH (ADDRESS)", and PATH may hold blanks.
ldd "$test_prog" | while IFS= read -r line; do
  line=${line#"${line%%[![:space:]]*}"}
  line=${line% (0x*)}
  if [[ $line == *" => "* ]]; then
    if [ -f "${line#* => }" ]; then cp -L "${line#* => }" "$root/lib/"; fi
  elif [ -f "$line" ]; then
    mkdir -p "$root/$(dirname "$line")"
    cp -L "$line" "$root/$line"
  fi
done

cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# No modules.dep in the guest: load the HID and USB stacks in dependency order.
while read -r m args; do insmod /modules/\$m.ko \$args || echo "insmod \$m failed"; done < /modules/load-order
mount -t configfs configfs /sys/kernel/config
export LD_LIBRARY_PATH=/lib VELLIX_GUEST_DATA=/data
export ASAN_OPTIONS='${ASAN_OPTIONS:-}' UBSAN_OPTIONS='${UBSAN_OPTIONS:-}'
${GTEST_FILTER:+export GTEST_FILTER='$GTEST_FILTER'}
echo VELLIX-GUEST-START
/bin/vellix_guest_test
echo "VELLIX-GUEST-EXIT \$?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

start=$(date +%s%N)
status=0
# Every wait is bounded: the guest powers off by itself, the timeout is for a
# guest that hangs.
timeout 240 qemu-system-x86_64 -accel tcg -smp 1 -m 512 -nodefaults -display none -no-reboot \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -serial "file:$work/console.log" || status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))

tr -d '\r' < "$work/console.log"
echo "guest run: $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s (qemu exit $status, kernel $(basename "$kernel_dir"))"
[ "$status" -eq 0 ] || { echo "qemu failed or timed out" >&2; exit 1; }
grep -aq '^VELLIX-GUEST-EXIT 0$' <(tr -d '\r' < "$work/console.log")
