#!/usr/bin/env bash
# The Debian packages as files: each listed (dpkg-deb -c) and extracted
# (dpkg-deb -x) into one folder, holding what its users need; the extracted
# flasher runs, and a C project builds on the extracted development package.
#   deb_contents.sh PACKAGES VERSION SAMPLE CONSUMER_SOURCE
set -uo pipefail
dir=$1 version=$2 sample=$(realpath "$3") consumer=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root=$work/root
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
declare -A want=(
  [vellix]="usr/bin/vellix usr/share/man/man1/vellix.1.gz usr/share/bash-completion/completions/vellix
            usr/lib/udev/rules.d/70-vellix.rules"
  [libvellix0]="$lib/libvellix.so.0 $lib/libvellix.so.$version"
  [libvellix-sim0]="$lib/libvellix-sim.so.0 $lib/libvellix-sim.so.$version"
  [libvellix-flash1]="$lib/libvellix-flash.so.1 $lib/libvellix-flash.so.1.1.0"
  [libvellix-flash-sim1]="$lib/libvellix-flash-sim.so.1 $lib/libvellix-flash-sim.so.1.1.0"
  [libvellix-dev]="usr/include/vellix/vellix.h usr/include/vellix/vellix_sim.h usr/include/vellix/vellix_flash.h
                   usr/include/vellix/vellix_flash_sim.h $lib/libvellix.so $lib/libvellix-sim.so
                   $lib/libvellix-flash.so $lib/libvellix-flash-sim.so $lib/cmake/Vellix/VellixConfig.cmake
                   $lib/pkgconfig/vellix-flash.pc $lib/pkgconfig/vellix-flash-sim.pc $lib/pkgconfig/vellix.pc
                   $lib/pkgconfig/vellix-sim.pc"
)
for package in "${!want[@]}"; do
  deb=$(ls "$dir/${package}_${version}-1_"*.deb 2>/dev/null)
  [ -f "$deb" ] || { fail "no package $package"; continue; }
  echo "== $(basename "$deb")"
  listing=$(dpkg-deb -c "$deb") || { fail "dpkg-deb -c $deb failed"; continue; }
  echo "$listing"
  dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x $deb failed"; continue; }
  for f in ${want[$package]} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.Debian.gz; do
    grep -qE " \./$f( ->|$)" <<<"$listing" || fail "$package does not hold /$f"
  done
  # Machine-readable (DEP-5): the whole work under the Apache License 2.0.
  copyright=$root/usr/share/doc/$package/copyright
  if [ -f "$copyright" ]; then
    licenses=$(sed -n 's/^License: *//p' "$copyright" | sort -u | tr '\n' ' ')
    [ "$licenses" = "Apache-2.0 " ] || fail "$package's copyright names the licenses [$licenses], not Apache-2.0"
    grep -q '^Files: \*$' "$copyright" || fail "$package's copyright has no paragraph for all files"
  fi
  zcat "$root/usr/share/doc/$package/changelog.Debian.gz" >"$work/changelog"
  got=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
  [ "$got" = "$version-1" ] || fail "$package's changelog is for $got, the package is $version-1"
done

vellix=$root/usr/bin/vellix
got=$("$vellix" --version) || fail "the extracted vellix --version failed"
[ "$got" = "vellix $version" ] || fail "the extracted vellix says '$got', not 'vellix $version'"
out=$("$vellix" --simulate flash "$sample" 2>&1) || fail "the extracted vellix --simulate flash failed: $out"
grep -q "its flash holds exactly the image" <<<"$out" || fail "the simulated flash does not match the image: $out"

# A C host built against the development package alone.
if cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >"$work/log" 2>&1 &&
   cmake --build "$work/consumer" >>"$work/log" 2>&1; then
  "$work/consumer/consumer" || fail "the host on the extracted libvellix-sim failed"
  "$work/consumer/consumer_real" || fail "the host on the extracted libvellix failed"
  "$work/consumer/flash_consumer" || fail "the host on the extracted libvellix-flash-sim failed"
  "$work/consumer/flash_consumer_real" || fail "the host on the extracted libvellix-flash failed"
else
  cat "$work/log"
  fail "a C project does not build on the extracted libvellix-dev"
fi
# The same sources with nothing but pkg-config.
bash "$here/../package/pkgconfig_consumer.sh" "$root/$lib" "$consumer" ||
  fail "a C program does not build with pkg-config on the extracted libvellix-dev"
echo "deb contents: ${#want[@]} packages, $failures failures"
((failures == 0))
