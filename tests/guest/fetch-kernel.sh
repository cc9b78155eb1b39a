#!/usr/bin/env bash
# Fetches Debian's stock kernel, the package that linux-image-amd64 depends on,
# and keeps its image and the modules the guest needs in a cache outside the
# clone ($VELLIX_GUEST_CACHE, else $XDG_CACHE_HOME/vellix/guest): the HID stack
# for uhid devices, and the USB stack for a gadget on dummy_hcd, enumerated by
# usbhid as a board is. Prints the folder holding vmlinuz, the .ko files and
# load-order (a module and its parameters a line, in the order they load: the
# guest has no modules.dep).
# The marker `ready` lists the modules the folder holds; a folder whose marker
# lists others (a cache made before, for the HID stack alone) is made again.
set -euo pipefail

# Dependency order, by modinfo's depends= of each. dummy_hcd: four buses, each
# a host and a device controller with one root-hub port, at full speed as the
# bootloader is.
load_order='hid
uhid
hid-generic
configfs
usb-common
usbcore
udc-core
dummy_hcd num=4 is_high_speed=0
libcomposite
usb_f_hid
usbhid'
marker=$(printf '%s\n' "$load_order" | awk '{print $1}')

cache=${VELLIX_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/vellix/guest}
mkdir -p "$cache"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

current_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
complete() { [ -f "$1/ready" ] && [ "$(cat "$1/ready")" = "$marker" ]; }

pkg=$(current_package)
if [ -z "$pkg" ]; then
  "${sudo_cmd[@]}" apt-get update -qq >&2 || true
  pkg=$(current_package)
fi
if [ -z "$pkg" ]; then
  # No package lists to ask: use the newest kernel fetched before, if complete.
  dir=$(ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -1 || true)
  [ -n "$dir" ] && complete "${dir%/}" || { echo "fetch-kernel: no kernel package known and no complete one cached" >&2; exit 1; }
  echo "${dir%/}"
  exit 0
fi

dir=$cache/$pkg
if ! complete "$dir"; then
  # One fetch at a time; the one that waited finds the folder made.
  exec 9>"$cache/.fetch.lock"
  flock 9
fi
if ! complete "$dir"; then
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # As root, apt would hand the download to its own user, who cannot write
  # into a home folder's cache.
  apt_opts=()
  [ "$(id -u)" -ne 0 ] || apt_opts=(-o APT::Sandbox::User=root)
  (cd "$tmp" && timeout 240 apt-get download -q "${apt_opts[@]}" "$pkg" >&2)
  # Only the kernel image and the folders of these modules, of the package's ~400 MB.
  mkdir -p "$tmp/x"
  dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards \
    './boot/vmlinuz-*' '*/kernel/drivers/hid/*' '*/kernel/drivers/usb/*' '*/kernel/fs/configfs/*'
  mkdir -p "$tmp/out"
  cp "$tmp"/x/boot/vmlinuz-* "$tmp/out/vmlinuz"
  for m in $marker; do
    f=$(find "$tmp/x" -name "$m.ko" | head -1)
    [ -n "$f" ] || { echo "fetch-kernel: $m.ko missing in $pkg" >&2; exit 1; }
    cp "$f" "$tmp/out/"
  done
  printf '%s\n' "$load_order" > "$tmp/out/load-order"
  printf '%s\n' "$marker" > "$tmp/out/ready"
  # Moved aside, not removed in place: a guest starting now still finds a
  # whole folder under the name, the old one or the new one.
  if [ -e "$dir" ]; then mv -T "$dir" "$tmp/old"; fi
  mv -T "$tmp/out" "$dir"
fi
echo "$dir"
