#!/usr/bin/env bash
# The modules the Wine guest needs beyond the HID stack: virtio-pci and 9p,
# so that the guest can run the host's own Wine from a read-only share of the
# host's root. They come from the same kernel package fetch-kernel.sh keeps
# (tests/guest/), into a folder beside it in the same cache.
# Prints the folder holding them, in the order they load (file load-order).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

kernel_dir=$(bash "$here/../guest/fetch-kernel.sh")
pkg=$(basename "$kernel_dir")
# Not named linux-image-*: fetch-kernel.sh takes such folders for kernels.
dir=$(dirname "$kernel_dir")/modules-9p-$pkg
# Dependency order: modinfo's depends= of each module, by hand, since the
# guest has no modules.dep.
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         9pnet 9pnet_virtio netfs fscache 9p)

if [ ! -f "$dir/ready" ]; then
  tmp=$(mktemp -d "$(dirname "$kernel_dir")/fetch9p.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  apt_opts=()
  [ "$(id -u)" -ne 0 ] || apt_opts=(-o APT::Sandbox::User=root)
  (cd "$tmp" && timeout 240 apt-get download -q "${apt_opts[@]}" "$pkg" >&2)
  mkdir -p "$tmp/x" "$tmp/out"
  dpkg-deb --fsys-tarfile "$tmp"/*.deb | tar -x -C "$tmp/x" --wildcards \
    '*/kernel/drivers/virtio/*' '*/kernel/net/9p/*' '*/kernel/fs/9p/*' '*/kernel/fs/netfs/*' \
    '*/kernel/fs/fscache/*'
  for m in "${modules[@]}"; do
    f=$(find "$tmp/x" -name "$m.ko" | head -1)
    [ -n "$f" ] || { echo "fetch-modules: $m.ko missing in $pkg" >&2; exit 1; }
    cp "$f" "$tmp/out/"
  done
  printf '%s\n' "${modules[@]}" > "$tmp/out/load-order"
  touch "$tmp/out/ready"
  rm -rf "$dir"
  mv "$tmp/out" "$dir"
fi
echo "$dir"
