#!/usr/bin/env bash
# The Windows zip as a user unpacks it: in a fresh Wine prefix, its
# vellix.exe runs from the unpacked folder, with nothing else beside it, and
# flashes the sample into its simulated device.
#   windows_zip.sh PACKAGES VERSION SAMPLE WINE_PREFIX_SCRIPT LICENSE
set -uo pipefail
dir=$1 version=$2 sample=$(realpath "$3") prefix_script=$4 license=$5
zip=$dir/Vellix-$version-windows.zip
[ -f "$zip" ] || { echo "FAIL: no $zip"; exit 1; }
work=$(mktemp -d)
prefix=$work/prefix
trap 'bash "$prefix_script" stop "$prefix"; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$work" && cmake -E tar xf "$zip") || { echo "FAIL: cannot unpack $zip"; exit 1; }
top=$work/Vellix-$version-windows
[ -f "$top/vellix.exe" ] || { echo "FAIL: the zip has no Vellix-$version-windows/vellix.exe"; exit 1; }
# What docs/hosts.md lists: each library and its simulated twin for both
# architectures, with import libraries, headers and .defs; the license.
for f in README.txt LICENSE include/vellix/{vellix,vellix_sim,vellix_flash,vellix_flash_sim}.h \
         {vellix,vellix-sim,vellix-flash,vellix-flash-sim}.def \
         {x86,x64}/{Vellix,VellixSim,VellixFlash,VellixFlashSim}.{dll,lib} \
         {x86,x64}/lib{Vellix,VellixSim,VellixFlash,VellixFlashSim}.dll.a; do
  [ -f "$top/$f" ] || fail "the zip has no $f"
done
[ -f "$license" ] && ! cmp -s "$top/LICENSE" "$license" && fail "the zip's LICENSE is not the project's"
# The README promises nothing the protocol cannot do: it has no read-back.
grep -qiE 'verif|read back|reads back' "$top/README.txt" && fail "README.txt claims a check the protocol cannot make: $(grep -iE 'verif|read back|reads back' "$top/README.txt")"
grep -q 'Apache License' "$top/README.txt" || fail "README.txt names no license"
cp "$sample" "$top/sample.hex"

bash "$prefix_script" make "$prefix" win32 || { echo "FAIL: no Wine prefix"; exit 1; }
run=$(dirname "$prefix_script")/wine-run.sh
cd "$top" || exit 1
got=$(bash "$run" "$prefix" --limit 60 -- vellix.exe --version | tr -d '\r') || fail "vellix.exe --version failed"
[ "$got" = "vellix $version" ] || fail "vellix.exe --version says '$got'"
out=$(bash "$run" "$prefix" --limit 120 -- vellix.exe --simulate flash sample.hex 2>&1 | tr -d '\r')
rc=${PIPESTATUS[0]}
echo "$out"
((rc == 0)) || fail "vellix.exe --simulate flash exited with $rc"
grep -q "its flash holds exactly the image" <<<"$out" || fail "the simulated flash does not match the image"
echo "windows zip: $failures failures"
((failures == 0))
