#!/usr/bin/env bash
# What every guest test leans on in boot-guest.sh: the guest script's exit
# status is the run's, a guest that hangs is ended at the time limit, a file
# given with --files is there in the guest, so are further modules, and with
# --host-root the work
# folder, a comma in its name, is the host's and writable. One short boot
# per case.
#   boot-guest-test.sh WORK_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 WORK_DIR" >&2; exit 2; }
work=$1
rm -rf "$work"
mkdir -p "$work/files/data"
echo "from the host" > "$work/files/data/note"

failures=0
# NAME  EXPECTED_EXIT  OPTIONS  GUEST_SCRIPT
cases=(
  "passes|0||grep -q 'from the host' /data/note"
  "fails|1||exit 3"
  "hangs|3|--time-limit 15|sleep 600"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want opts body <<<"$c"
  dir="$work/$name"
  mkdir -p "$dir"
  printf '%s\n' "$body" > "$dir.sh"
  # shellcheck disable=SC2086  # the options are words
  bash "$here/boot-guest.sh" --files "$work/files" $opts "$dir.sh" "$dir" > "$dir.log" 2>&1
  got=$?
  if [ "$got" = "$want" ]; then
    echo "ok    a guest script that $name: exit $got ($(grep -a '^guest run:' "$dir.log"))"
  else
    echo "FAIL  a guest script that $name: exit $got, $want expected; its log:"
    cat "$dir.log"
    failures=$((failures + 1))
  fi
done
dir="$work/shared, ü"
mkdir -p "$dir"
printf 'echo from the guest > "$NEWROOT%s/written"\n' "$dir" > "$work/shared.sh"
bash "$here/boot-guest.sh" --host-root "$work/shared.sh" "$dir" > "$work/shared.log" 2>&1
got=$?
if [ "$got" = 0 ] && [ "$(cat "$dir/written" 2>/dev/null)" = "from the guest" ]; then
  echo "ok    the host's work folder, a comma in its name, written in the guest ($(grep -a '^guest run:' "$work/shared.log"))"
else
  echo "FAIL  the host's work folder, a comma in its name: exit $got, $(cat "$dir/written" 2>&1); its log:"
  cat "$work/shared.log"
  failures=$((failures + 1))
fi
# Further modules, loaded in the order given: the 9p stack, which the guest
# loads for nothing else without --host-root.
mod_dir=$(bash "$here/../wine_guest/fetch-modules.sh")
mods=()
while read -r m; do mods+=(--module "$mod_dir/$m.ko"); done < "$mod_dir/load-order"
echo 'grep -q "^9pnet_virtio " /proc/modules' > "$work/modules.sh"
if bash "$here/boot-guest.sh" "${mods[@]}" "$work/modules.sh" "$work/modules" > "$work/modules.log" 2>&1; then
  echo "ok    further modules loaded ($(grep -a '^guest run:' "$work/modules.log"))"
else
  echo "FAIL  further modules: not loaded; its log:"
  cat "$work/modules.log"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
