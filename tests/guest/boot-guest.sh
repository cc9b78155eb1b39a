#!/usr/bin/env bash
# Boots the test guest once: Debian's stock kernel (fetch-kernel.sh's cache)
# under QEMU with a busybox initramfs that loads the HID stack (hid, uhid,
# hid-generic) and then runs the caller's script as root. Every guest test
# boots through here and says only what differs.
#
#   boot-guest.sh [OPTIONS] GUEST_SCRIPT WORK_DIR
#
# GUEST_SCRIPT  a busybox sh script, copied into the initramfs and run once
#               the modules are loaded (and the host's root mounted, with
#               --host-root); its exit status is the guest's.
# WORK_DIR      this boot's folder: console.log (the guest's serial console)
#               stays there; the initramfs is made there and removed after.
# Options:
#   --files DIR       DIR's contents go into the initramfs root as they are
#                     (programs, libraries, data the script uses)
#   --host-root       the host's root, read-only over 9p, at /newroot, with
#                     proc, sys (with --usb, configfs in it), a tmpfs /run
#                     and a tmpfs /tmp (the host's folders under /tmp kept
#                     visible, for a checkout there),
#                     and WORK_DIR writable at its own path inside it; the
#                     script then sets up /dev and chroots (NEWROOT=/newroot)
#   --module FILE.ko  a further kernel module (of fetch-kernel.sh's kernel),
#                     loaded after the HID stack; repeated, in the order given
#   --usb             the USB stack too (dummy_hcd's four buses, libcomposite,
#                     usb_f_hid, usbhid) and configfs mounted, so that the
#                     script may serve a device as a USB gadget
#   --memory MB       the guest's memory (default 512)
#   --time-limit S    the whole boot's bound, for a guest that hangs (default 240)
#   --cpus N          vCPUs (default 1)
# VELLIX_GUEST_ACCEL=kvm|tcg chooses the accelerator; by default KVM when
# /dev/kvm is usable and hardware-assisted (kvm_intel, kvm_amd), else
# software emulation.
#
# Prints the console, then one line with the boot's time, the accelerator and
# the kernel. Exit 0 when QEMU ended by itself and the script exited 0; 1 when
# the script failed, 3 when QEMU failed or hit the time limit, 2 for a wrong
# call.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 [--files DIR] [--host-root] [--module FILE.ko]... [--usb] [--memory MB] [--time-limit S] [--cpus N] GUEST_SCRIPT WORK_DIR" >&2; exit 2; }

files='' host_root=0 usb=0 memory=512 limit=240 cpus=1
modules=()
while [ $# -gt 0 ]; do
  case $1 in
    --files) [ $# -ge 2 ] || usage; files=$(realpath "$2"); shift 2 ;;
    --host-root) host_root=1; shift ;;
    --usb) usb=1; shift ;;
    --module) [[ ${2:-} == *.ko && -f ${2:-} ]] || usage; modules+=("$(realpath "$2")"); shift 2 ;;
    --memory) [[ ${2:-} =~ ^[0-9]+$ ]] || usage; memory=$2; shift 2 ;;
    --time-limit) [[ ${2:-} =~ ^[0-9]+$ ]] || usage; limit=$2; shift 2 ;;
    --cpus) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage; cpus=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
script=$1
[ -f "$script" ] || { echo "boot-guest: the guest script $script is missing" >&2; exit 2; }
script=$(realpath "$script")
mkdir -p "$2"
work=$(realpath "$2")

kernel_dir=$(bash "$here/fetch-kernel.sh")
busybox=/bin/busybox  # busybox-static's: it needs no library in the guest
[ -x "$busybox" ] || { echo "boot-guest: $busybox missing (install the package busybox-static)" >&2; exit 1; }

case ${VELLIX_GUEST_ACCEL:-} in
  kvm|tcg) accel=$VELLIX_GUEST_ACCEL ;;
  # Hardware-assisted KVM only: a /dev/kvm of kvm_pvm (a nested host's) does
  # not boot a stock kernel, which then hangs without a word.
  '') accel=tcg
      if [ -r /dev/kvm ] && [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
        accel=kvm
      fi ;;
  *) echo "boot-guest: VELLIX_GUEST_ACCEL is kvm or tcg, not '$VELLIX_GUEST_ACCEL'" >&2; exit 2 ;;
esac
cpu=()
[ "$accel" = tcg ] || cpu=(-cpu host)

root=$work/initrd
rm -rf "$root"
mkdir -p "$root"/{bin,modules,proc,sys,dev,tmp,newroot}
[ -z "$files" ] || cp -a "$files"/. "$root"/
cp "$busybox" "$root/bin/busybox"
cp "$script" "$root/guest.sh"
: > "$root/modules/load-order"
if [ "$host_root" = 1 ]; then
  mod_dir=$(bash "$here/../wine_guest/fetch-modules.sh")
  cp "$mod_dir"/*.ko "$root/modules/"
  cat "$mod_dir/load-order" >> "$root/modules/load-order"
fi
if [ "$usb" = 1 ]; then
  # The cache's whole load order, the HID stack first, with each module's parameters.
  cp "$kernel_dir"/*.ko "$root/modules/"
  cat "$kernel_dir/load-order" >> "$root/modules/load-order"
else
  for m in hid uhid hid-generic; do cp "$kernel_dir/$m.ko" "$root/modules/"; echo "$m" >> "$root/modules/load-order"; done
fi
for ko in "${modules[@]}"; do
  cp "$ko" "$root/modules/"
  basename "$ko" .ko >> "$root/modules/load-order"
done

host_mounts=''
if [ "$host_root" = 1 ]; then
  host_mounts=$(cat <<MOUNTS
r=/newroot
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot \$r || echo "mount hostroot failed"
mount -t proc proc \$r/proc
mount -t sysfs sysfs \$r/sys
[ "$usb" = 0 ] || mount -t configfs configfs \$r/sys/kernel/config
mount -t tmpfs tmpfs \$r/run
# Programs bind sockets in /tmp, which a 9p share refuses: a tmpfs /tmp, with
# the host's folders under it kept visible (the checkout may live there), but
# not Wine's server folders, which belong to the host's wineservers.
mkdir \$r/run/hosttmp
mount -o bind \$r/tmp \$r/run/hosttmp
mount -t tmpfs tmpfs \$r/tmp
for e in \$r/run/hosttmp/*; do
  [ -d "\$e" ] || continue
  case "\${e##*/}" in wine-*) continue ;; esac
  mkdir -p "\$r/tmp/\${e##*/}" && mount -o bind "\$e" "\$r/tmp/\${e##*/}"
done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work "\$r"'$work' || echo "mount work failed"
export NEWROOT=\$r
MOUNTS
)
fi

cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# No modules.dep in the guest: the modules load in dependency order.
while read -r m args; do insmod /modules/\$m.ko \$args || echo "insmod \$m failed"; done < /modules/load-order
[ "$usb" = 0 ] || mount -t configfs configfs /sys/kernel/config
ip link set lo up
$host_mounts
echo VELLIX-GUEST-START
/bin/sh /guest.sh
echo "VELLIX-GUEST-EXIT \$?"
sync
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

shares=()
if [ "$host_root" = 1 ]; then
  # QEMU's option lists take a comma inside a value doubled.
  shares=(-virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap
          -virtfs "local,path=${work//,/,,},mount_tag=work,security_model=none,multidevs=remap")
fi

rm -f "$work/console.log"
start=$(date +%s%N)
status=0
# The guest powers off by itself; the limit is for one that hangs.
timeout "$limit" qemu-system-x86_64 -accel "$accel" "${cpu[@]}" -smp "$cpus" -m "$memory" \
  -nodefaults -display none -no-reboot \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" \
  "${shares[@]}" \
  -serial "file:$work/console.log" || status=$?
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
rm -rf "$root" "$work/initramfs.cpio"

tr -d '\r' < "$work/console.log" 2>/dev/null || true
echo "guest run: $((elapsed / 1000)).$(printf '%03d' $((elapsed % 1000))) s ($accel, qemu exit $status, kernel $(basename "$kernel_dir"))"
if [ "$status" -eq 124 ]; then
  echo "boot-guest: the guest did not power off within $limit s; its console is above" >&2
  exit 3
elif [ "$status" -ne 0 ]; then
  echo "boot-guest: QEMU failed (exit $status); its console is above" >&2
  exit 3
fi
grep -aq '^VELLIX-GUEST-EXIT 0$' <(tr -d '\r' < "$work/console.log") || {
  echo "boot-guest: the guest script failed; its console is above" >&2
  exit 1
}
