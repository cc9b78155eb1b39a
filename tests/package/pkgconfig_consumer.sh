#!/usr/bin/env bash
# The consumer's sources built with nothing but pkg-config against the
# installed libraries, as a Makefile would, without a warning, and run.
#   pkgconfig_consumer.sh LIBDIR CONSUMER_SOURCES
set -euo pipefail
libdir=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
cc=${CC:-cc}
got=$(pkg-config --modversion vellix-flash)
[ "$got" = "1.1" ] || { echo "FAIL: pkg-config gives vellix-flash $got, not the interface's 1.1" >&2; exit 1; }
pkg-config --atleast-version=1.0 vellix-flash
# name  source  pkg-config module  defines
builds=("flash_sim flash.c vellix-flash-sim" "flash_real flash.c vellix-flash -DREAL_LIBRARY"
        "sim main.c vellix-sim" "real main.c vellix -DREAL_LIBRARY")
for b in "${builds[@]}"; do
  read -r name file module defines <<<"$b"
  # shellcheck disable=SC2046  # pkg-config's words are separate flags
  "$cc" -Wall -Wextra -Werror ${defines:-} $(pkg-config --cflags "$module") -o "$work/$name" "$source/$file" \
    $(pkg-config --libs "$module")
  LD_LIBRARY_PATH=$libdir "$work/$name"
done
echo "pkg-config: ${#builds[@]} programs built and run"
