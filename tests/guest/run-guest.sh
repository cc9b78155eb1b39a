#!/usr/bin/env bash
# Runs the guest test program in the QEMU guest (boot-guest.sh): the program,
# its shared libraries (libvellix.so among them) and the test images go into
# the initramfs, and the program runs there over the kernel's uhid and
# hidraw, or over a USB gadget on dummy_hcd that usbhid enumerates (the USB
# stack is loaded and configfs mounted). Each FILE given after WORK_DIR goes
# into the guest's /data beside the images; GTEST_FILTER, when set, reaches
# the program. The run passes when the program exits 0 in the guest.
#   run-guest.sh TEST_PROGRAM DATA_DIR WORK_DIR [FILE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 TEST_PROGRAM DATA_DIR WORK_DIR [FILE...]" >&2; exit 2; }
test_prog=$1 data=$2 work=$3
shift 3

rm -rf "$work"
files=$work/files
mkdir -p "$files"/{bin,lib,lib64,data}
cp "$test_prog" "$files/bin/vellix_guest_test"
cp "$data/image.bin" "$data/image_segment.hex" "$files/data/"
for f in "$@"; do cp "$f" "$files/data/"; done

# The program's shared libraries as the host's loader resolves them; the
# loader itself keeps its path. A line is "NAME => PATH (ADDRESS)" or
# "PATH (ADDRESS)", and PATH may hold blanks.
ldd "$test_prog" | while IFS= read -r line; do
  line=${line#"${line%%[![:space:]]*}"}
  line=${line% (0x*)}
  if [[ $line == *" => "* ]]; then
    if [ -f "${line#* => }" ]; then cp -L "${line#* => }" "$files/lib/"; fi
  elif [ -f "$line" ]; then
    mkdir -p "$files/$(dirname "$line")"
    cp -L "$line" "$files/$line"
  fi
done

cat > "$work/guest.sh" <<GUEST
mount -t devtmpfs devtmpfs /dev
export LD_LIBRARY_PATH=/lib VELLIX_GUEST_DATA=/data
export ASAN_OPTIONS='${ASAN_OPTIONS:-}' UBSAN_OPTIONS='${UBSAN_OPTIONS:-}'
${GTEST_FILTER:+export GTEST_FILTER='$GTEST_FILTER'}
/bin/vellix_guest_test
GUEST

status=0
bash "$here/boot-guest.sh" --usb --files "$files" --memory 512 --time-limit 240 "$work/guest.sh" "$work" || status=$?
rm -rf "$files"
exit "$status"
