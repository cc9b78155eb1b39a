#!/usr/bin/env bash
# The web flasher over real WebHID, in one boot of the QEMU guest
# (tests/guest/boot-guest.sh --host-root --usb): the host's own Chromium,
# Node.js and playwright-core run from the read-only share of the host's
# root; the strict simulated bootloader is a USB device 04D8:003C, a gadget
# on dummy_hcd that usbhid enumerates as a board (DEVICE_PROGRAM,
# tests/wine_guest's), a new board for each page; a managed policy
# (WebHidAllowDevicesForUrls) grants it to the two origins the pages are
# served from, so that no chooser is needed:
#   http://localhost:8000  SITE_DIR, the developers' page: guest_flash.js
#                          flashes SAMPLE and starts the application
#   http://localhost:8001  a maker's project with NPM_TARBALL installed from
#                          it with no network, its example page beside a
#                          manifest of SAMPLE: one whose SHA-256 is wrong
#                          sends nothing, then the right one updates the device
# Each device's flash is then compared with objcopy's reading of SAMPLE.
#   run-web-guest.sh DEVICE_PROGRAM SITE_DIR SAMPLE_HEX NPM_TARBALL WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 5 ] || { echo "usage: $0 DEVICE_PROGRAM SITE_DIR SAMPLE_HEX NPM_TARBALL WORK_DIR" >&2; exit 2; }
device=$(realpath "$1") site=$(realpath "$2") sample=$(realpath "$3") tarball=$(realpath "$4")
mkdir -p "$5"
work=$(realpath "$5")
for f in "$device" "$site/index.html" "$sample" "$tarball" "$here/node_modules/playwright-core" /usr/bin/chromium; do
  [ -e "$f" ] || { echo "run-web-guest: $f missing" >&2; exit 1; }
done
node=$(command -v node)

find "$work" -mindepth 1 -delete 2>/dev/null || rm -rf "${work:?}"/*
mkdir -p "$work"/out/{page,npm}

# The maker's project, as a maker makes it: the tarball installed offline,
# the package's example page copied out, the firmware and its manifest
# beside it (the digest is sha256sum's); wrong-sha256/ is the same page with
# a manifest that names another digest.
project="$work/maker project, ü"
mkdir -p "$project/wrong-sha256"
echo '{"name": "my-board-update", "private": true}' > "$project/package.json"
(cd "$project" && npm install "$tarball" --offline --no-audit --no-fund --loglevel=error --cache "$work/npm-cache" >/dev/null)
rm -rf "$work/npm-cache"
manifest() {  # SHA256
  printf '{"product": "Vellix sample board", "version": "2.4", "firmware": "sample.hex", "sha256": "%s"}\n' "$1"
}
for d in "$project" "$project/wrong-sha256"; do
  cp "$project/node_modules/vellix-web-flasher/example/index.html" "$d/"
  cp "$sample" "$d/sample.hex"
done
ln -s ../node_modules "$project/wrong-sha256/node_modules"
manifest "$(sha256sum < "$sample" | cut -d' ' -f1)" > "$project/manifest.json"
manifest "$(printf '0%.0s' {1..64})" > "$project/wrong-sha256/manifest.json"

cat > "$work/inside.sh" <<INSIDE
#!/bin/bash
# Runs in the guest, chrooted into the host's root.
set -u
# A UTF-8 locale, as a desktop has: in the C locale Chromium cannot read a
# chosen file whose path is not ASCII (the page then never hears of it).
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp LANG=C.UTF-8
out='$work/out'
t0=\$(date +%s%N)
stamp() { echo "[\$(( (\$(date +%s%N) - t0) / 1000000 )) ms] \$*"; }
wait_file() {  # FILE SECONDS
  local i
  for ((i = 0; i < \$2 * 10; i++)); do [ -e "\$1" ] && return 0; sleep 0.1; done
  return 1
}
serve() {  # PORT DIR
  /usr/bin/python3 -m http.server "\$1" --bind 127.0.0.1 --directory "\$2" > "\$out/http-\$1.log" 2>&1 &
  for i in \$(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/\$1) 2>/dev/null && return 0; sleep 0.1; done
  stamp "nothing serves port \$1"
}
# One device for each page: the first leaves once the page has started the
# application.
browse() {  # NAME ARGS...
  local name=\$1; shift
  '$device' "\$out/\$name" "\$out/\$name/stop" 500 2> "\$out/\$name/device.log" &
  local dev=\$!
  wait_file "\$out/\$name/ready" 10 || stamp "no device"
  stamp "\$name: device on \$(cat "\$out/\$name/ready" 2>/dev/null)"
  (cd '$here' && timeout 900 '$node' guest_flash.js "\$@" > "\$out/\$name/browser.txt" 2>&1)
  echo \$? > "\$out/\$name/browser.rc"
  stamp "\$name: browser exit \$(cat "\$out/\$name/browser.rc")"
  touch "\$out/\$name/stop"
  wait \$dev
  echo \$? > "\$out/\$name/device.rc"
}

mkdir -p /etc/chromium/policies/managed
cat > /etc/chromium/policies/managed/vellix-webhid.json <<'POLICY'
{"WebHidAllowDevicesForUrls": [{"devices": [{"vendor_id": 1240, "product_id": 60}],
  "urls": ["http://localhost:8000", "http://localhost:8001"]}]}
POLICY
serve 8000 '$site'
serve 8001 '$project'
stamp "pages served"
browse page page "http://localhost:8000/index.html" '$sample' "\$out/page"
browse npm update "http://localhost:8001" "\$out/npm"
stamp "guest done"
sync
INSIDE
chmod +x "$work/inside.sh"

cat > "$work/guest.sh" <<GUEST
r=\$NEWROOT
# The kernel's own /dev: the hidraw node appears there as the device comes.
mount -t devtmpfs devtmpfs \$r/dev
mkdir -p \$r/dev/shm \$r/dev/pts
mount -t tmpfs tmpfs \$r/dev/shm
# A writable /etc/chromium for the policy.
mount -t tmpfs tmpfs \$r/etc/chromium
chroot \$r /bin/bash '$work/inside.sh'
GUEST

# Chromium's processes run side by side: under emulation, four vCPUs take
# the run from some 8 minutes (one) to some 2.
cpus=$(( $(nproc) < 4 ? $(nproc) : 4 ))
status=0
bash "$here/../guest/boot-guest.sh" --host-root --usb --cpus "$cpus" --memory 2048 --time-limit 1500 "$work/guest.sh" "$work" || status=$?
for name in page npm; do
  echo "--- $name: browser"
  cat "$work/out/$name/browser.txt" 2>/dev/null || true
  echo "--- $name: device"
  cat "$work/out/$name/device.log" "$work/out/$name/state.txt" 2>/dev/null || true
done
[ "$status" -eq 0 ] || exit 1
[ "$(cat "$work/out/page/browser.rc" 2>/dev/null)" = 0 ] || { echo "run-web-guest: the developers' page did not flash the device" >&2; exit 1; }
[ "$(cat "$work/out/npm/browser.rc" 2>/dev/null)" = 0 ] || { echo "run-web-guest: the npm package's example page did not do what it should" >&2; exit 1; }

# What each device holds and saw: the sample where objcopy puts it, erased
# bytes everywhere else, no protocol violation, no refusal, the jump.
objcopy -I ihex -O binary --gap-fill 0xFF "$sample" "$work/expected.bin"
/usr/bin/python3 - "$work/expected.bin" "$work/out/page" "$work/out/npm" <<'CHECK'
import sys
expected = open(sys.argv[1], 'rb').read()
problems = []
for out in sys.argv[2:]:
    name = out.rsplit('/', 1)[-1]
    try:
        flash = open(out + '/flash.bin', 'rb').read()
        state = dict(line.split(' ', 1) for line in open(out + '/state.txt').read().splitlines() if ' ' in line)
    except OSError as e:
        problems.append('%s: the device left no record (%s)' % (name, e))
        continue
    base = 0xF000  # the sample's lowest address, where objcopy's output starts
    mine = []
    if flash[base:base + len(expected)] != expected: mine.append('the flash differs from the sample')
    if any(b != 0xFF for b in flash[:base] + flash[base + len(expected):]): mine.append('bytes outside the sample are programmed')
    for key, want in (('violations', '0'), ('refused', '0'), ('end_of_file', '1'), ('jumped', '1')):
        if state.get(key, '').strip() != want: mine.append('%s is %s, %s expected' % (key, state.get(key), want))
    print('%s: device got %s reports, flash %s' % (name, state.get('reports', '?').strip(), 'as the sample' if not mine else 'WRONG'))
    problems += ['%s: %s' % (name, p) for p in mine]
for p in problems: print('check: ' + p)
sys.exit(1 if problems else 0)
CHECK
