#!/usr/bin/env bash
# Installs the build into a temporary prefix, then configures, builds and
# runs a small consumer project against the installed tree only.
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
