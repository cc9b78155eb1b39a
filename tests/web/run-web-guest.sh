#!/usr/bin/env bash
# The web page over real WebHID, in one boot of the QEMU guest of
# tests/guest/: the host's own Chromium, Node.js and playwright-core run from
# a read-only 9p share of the host's root; the strict simulated bootloader is
# a uhid device 04D8:003C (DEVICE_PROGRAM, tests/wine_guest's); the page is
# served from http://localhost:8000 in the guest, an origin that a managed
# policy (WebHidAllowDevicesForUrls) grants the device, so that no chooser
# is needed. guest_flash.js flashes SAMPLE and starts the application; the
# device's flash is then compared with objcopy's reading of SAMPLE.
#   run-web-guest.sh DEVICE_PROGRAM SITE_DIR SAMPLE_HEX WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 4 ] || { echo "usage: $0 DEVICE_PROGRAM SITE_DIR SAMPLE_HEX WORK_DIR" >&2; exit 2; }
device=$(realpath "$1") site=$(realpath "$2") sample=$(realpath "$3")
mkdir -p "$4"
work=$(realpath "$4")
for f in "$device" "$site/index.html" "$sample" "$here/node_modules/playwright-core" /usr/bin/chromium; do
  [ -e "$f" ] || { echo "run-web-guest: $f missing" >&2; exit 1; }
done
node=$(command -v node)

kernel_dir=$(bash "$here/../guest/fetch-kernel.sh")
mod_dir=$(bash "$here/../wine_guest/fetch-modules.sh")
busybox=/bin/busybox
[ -x "$busybox" ] || { echo "run-web-guest: $busybox missing (package busybox-static)" >&2; exit 1; }

find "$work" -mindepth 1 -delete 2>/dev/null || rm -rf "${work:?}"/*
mkdir -p "$work"/{out,root}
port=8000

cat > "$work/inside.sh" <<INSIDE
#!/bin/bash
# Runs in the guest, chrooted into the host's root.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp
out='$work/out'
t0=\$(date +%s%N)
stamp() { echo "[\$(( (\$(date +%s%N) - t0) / 1000000 )) ms] \$*"; }
wait_file() {  # FILE SECONDS
  local i
  for ((i = 0; i < \$2 * 10; i++)); do [ -e "\$1" ] && return 0; sleep 0.1; done
  return 1
}

mkdir -p /etc/chromium/policies/managed
cat > /etc/chromium/policies/managed/vellix-webhid.json <<'POLICY'
{"WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": 1240, "product_id": 60}], "urls": ["http://localhost:$port"]}]}
POLICY

'$device' "\$out" "\$out/stop" 500 2> "\$out/device.log" &
dev=\$!
wait_file "\$out/ready" 10 || stamp "no device"
stamp "device on \$(cat "\$out/ready" 2>/dev/null)"

/usr/bin/python3 -m http.server $port --bind 127.0.0.1 --directory '$site' > "\$out/http.log" 2>&1 &
http=\$!
for i in \$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
stamp "page served"

cd '$here'
timeout 900 '$node' guest_flash.js "http://localhost:$port/index.html" '$sample' "\$out" > "\$out/browser.txt" 2>&1
echo \$? > "\$out/browser.rc"
stamp "browser: exit \$(cat "\$out/browser.rc")"
touch "\$out/stop"
wait \$dev
echo \$? > "\$out/device.rc"
kill \$http 2>/dev/null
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
ip link set lo up
r=/newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot \$r || echo "mount hostroot failed"
mount -t proc proc \$r/proc
mount -t sysfs sysfs \$r/sys
# The kernel's own /dev: the hidraw node appears there as the device comes.
mount -t devtmpfs devtmpfs \$r/dev
mount -t tmpfs tmpfs \$r/run
# Chromium binds sockets in its profile and TMPDIR, which a 9p share
# refuses: a tmpfs /tmp, with the host's folders under /tmp kept visible
# (the checkout may live there).
mkdir \$r/run/hosttmp
mount -o bind \$r/tmp \$r/run/hosttmp
mount -t tmpfs tmpfs \$r/tmp
for e in \$r/run/hosttmp/*; do
  [ -d "\$e" ] || continue
  mkdir -p "\$r/tmp/\${e##*/}" && mount -o bind "\$e" "\$r/tmp/\${e##*/}"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work "\$r"'$work' || echo "mount work failed"
# A writable /etc/chromium for the policy.
mount -t tmpfs tmpfs \$r/etc/chromium
mkdir -p \$r/dev/shm \$r/dev/pts
mount -t tmpfs tmpfs \$r/dev/shm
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
timeout 1200 qemu-system-x86_64 -accel tcg -smp 1 -m 2048 -nodefaults -display none -no-reboot \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="${work//,/,,}",mount_tag=work,security_model=none,multidevs=remap \
  -serial "file:$work/console.log" || status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))

tr -d '\r' < "$work/console.log"
echo "--- browser"
cat "$work/out/browser.txt" 2>/dev/null || true
echo "--- device"
cat "$work/out/device.log" "$work/out/state.txt" 2>/dev/null || true
echo "guest run: $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s (qemu exit $status, kernel $(basename "$kernel_dir"))"
[ "$status" -eq 0 ] || { echo "qemu failed or timed out" >&2; exit 1; }
grep -aq '^VELLIX-GUEST-EXIT 0$' <(tr -d '\r' < "$work/console.log") || { echo "the guest script failed" >&2; exit 1; }
[ "$(cat "$work/out/browser.rc" 2>/dev/null)" = 0 ] || { echo "the page did not flash the device" >&2; exit 1; }

# What the device holds and saw: the sample where objcopy puts it, erased
# bytes everywhere else, no protocol violation, no refusal, the jump.
objcopy -I ihex -O binary --gap-fill 0xFF "$sample" "$work/expected.bin"
/usr/bin/python3 - "$work/out" "$work/expected.bin" <<'CHECK'
import sys
out, expected = sys.argv[1], open(sys.argv[2], 'rb').read()
flash = open(out + '/flash.bin', 'rb').read()
state = dict(line.split(' ', 1) for line in open(out + '/state.txt').read().splitlines() if ' ' in line)
base = 0xF000  # the sample's lowest address, where objcopy's output starts
problems = []
if flash[base:base + len(expected)] != expected: problems.append('the flash differs from the sample')
if any(b != 0xFF for b in flash[:base] + flash[base + len(expected):]): problems.append('bytes outside the sample are programmed')
for key, want in (('violations', '0'), ('refused', '0'), ('end_of_file', '1'), ('jumped', '1')):
    if state.get(key, '').strip() != want: problems.append('%s is %s, %s expected' % (key, state.get(key), want))
print('device: %s reports, flash %s' % (state.get('reports', '?').strip(), 'as the sample' if not problems else 'WRONG'))
for p in problems: print('check: ' + p)
sys.exit(1 if problems else 0)
CHECK
rm -rf "$work/root" "$work/initramfs.cpio"
