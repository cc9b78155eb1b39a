#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and
# runs a small consumer project against the installed tree only: with
# find_package, and with pkg-config. find_package holds to the interface's
# version and to the components there are.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
"$work/build/consumer_real"
"$work/build/flash_consumer"
"$work/build/flash_consumer_real"
# Linked by the SONAME of the interface's major version.
needed=$(readelf -d "$work/build/flash_consumer_real")
grep -q 'NEEDED.*\[libvellix-flash\.so\.1\]' <<<"$needed"
# The same sources with nothing but pkg-config.
libdir=$(dirname "$(find "$work/prefix" -name vellix-flash.pc -print -quit)")
bash "$(dirname "$0")/pkgconfig_consumer.sh" "$(dirname "$libdir")" "$source"
# What find_package must refuse: another major of the interface, the
# release's version taken for it, a component that is not there.
for request in "2.0" "1.0 COMPONENTS flash nosuch" "1.99"; do
  mkdir -p "$work/refuse"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(Refuse LANGUAGES NONE)\nfind_package(Vellix %s REQUIRED)\n' \
    "$request" >"$work/refuse/CMakeLists.txt"
  if cmake -S "$work/refuse" -B "$work/refuse/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null 2>&1; then
    echo "FAIL: find_package(Vellix $request) was satisfied" >&2
    exit 1
  fi
  rm -rf "$work/refuse"
done
echo "consumer: find_package and pkg-config builds run; find_package refuses what is not there"
