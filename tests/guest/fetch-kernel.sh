#!/usr/bin/env bash
# Fetches Debian's stock kernel, the package that linux-image-amd64 depends on,
# and keeps its image and the three HID modules the guest needs in a cache
# outside the clone ($VELLIX_GUEST_CACHE, else $XDG_CACHE_HOME/vellix/guest).
# Prints the folder holding vmlinuz, hid.ko, uhid.ko and hid-generic.ko.
# Does nothing when the current kernel is already there.
set -euo pipefail

cache=${VELLIX_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/vellix/guest}
mkdir -p "$cache"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

current_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}

pkg=$(current_package)
if [ -z "$pkg" ]; then
  "${sudo_cmd[@]}" apt-get update -qq >&2 || true
  pkg=$(current_package)
fi
if [ -z "$pkg" ]; then
  # No package lists to ask: use the newest kernel fetched before, if any.
  dir=$(ls -d "$cache"/linux-image-*/ 2>/dev/null | sort -V | tail -1 || true)
  [ -n "$dir" ] && [ -f "$dir/ready" ] || { echo "fetch-kernel: no kernel package known and none cached" >&2; exit 1; }
  echo "${dir%/}"
  exit 0
fi

dir=$cache/$pkg
if [ ! -f "$dir/ready" ]; then
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  # As root, apt would hand the download to its own user, who cannot write
  # into a home folder's cache.
  apt_opts=()
  [ "$(id -u)" -ne 0 ] || apt_opts=(-o APT::Sandbox::User=root)
  (cd "$tmp" && apt-get download -q "${apt_opts[@]}" "$pkg" >&2)
  # Only the kernel image and three modules of the package's ~400 MB.
  mkdir -p "$tmp/x"
  dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards \
    './boot/vmlinuz-*' '*/kernel/drivers/hid/hid.ko' '*/kernel/drivers/hid/uhid.ko' \
    '*/kernel/drivers/hid/hid-generic.ko'
  mkdir -p "$tmp/out"
  cp "$tmp"/x/boot/vmlinuz-* "$tmp/out/vmlinuz"
  find "$tmp/x" -name '*.ko' -exec cp {} "$tmp/out/" \;
  for m in hid uhid hid-generic; do [ -f "$tmp/out/$m.ko" ] || { echo "fetch-kernel: $m.ko missing in $pkg" >&2; exit 1; }; done
  touch "$tmp/out/ready"
  rm -rf "$dir"
  mv "$tmp/out" "$dir"
fi
echo "$dir"
