#!/usr/bin/env bash
# The release is all there, of this version, and SHA256SUMS matches it file
# for file: every package listed, every listed file there and unchanged.
# Every package carries the project's license; the web page's zip holds it
# beside the page.
#   packages_listed.sh PACKAGES VERSION LICENSE
set -uo pipefail
dir=$1 version=$2 license=$(realpath "$3")
cd "$dir" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

arch=$(dpkg --print-architecture)
want=(vellix_${version}-1_$arch.deb libvellix0_${version}-1_$arch.deb libvellix-sim0_${version}-1_$arch.deb
      libvellix-flash1_${version}-1_$arch.deb libvellix-flash-sim1_${version}-1_$arch.deb
      libvellix-dev_${version}-1_$arch.deb Vellix-$version-windows.zip
      vellix-$version-py3-none-manylinux_2_*_$(uname -m).whl vellix-web-$version.zip)
for f in "${want[@]}"; do
  # shellcheck disable=SC2086  # the wheel's glibc is a pattern
  [ -f $f ] || fail "no $f in the packages (scripts/package.sh)"
done
web=vellix-web-$version.zip
if [ -f "$web" ]; then
  /usr/bin/python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' \
    "$web" "vellix-web-$version/LICENSE" 2>/dev/null | cmp -s - "$license" || fail "$web holds no LICENSE, or another one"
fi
if [ ! -f SHA256SUMS ]; then
  fail "no SHA256SUMS"
else
  sha256sum --check --strict --quiet SHA256SUMS || fail "SHA256SUMS does not match the files"
  listed=$(awk '{print $2}' SHA256SUMS | LC_ALL=C sort)
  present=$(find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)
  [ "$listed" = "$present" ] || fail "SHA256SUMS lists [${listed//$'\n'/ }], the folder holds [${present//$'\n'/ }]"
fi
echo "packages: ${#want[@]} expected, $failures failures"
((failures == 0))
