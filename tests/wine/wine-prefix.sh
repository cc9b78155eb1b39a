#!/usr/bin/env bash
# Makes or removes the throwaway Wine prefix that one ctest run shares.
#   wine-prefix.sh make STATE ARCH [DLL...]  new prefix in a temporary folder,
#                                            its path written to STATE; ARCH is
#                                            win32 or win64 (WINEARCH); each DLL
#                                            is put into the prefix's system
#                                            directory (of ARCH's programs)
#   wine-prefix.sh remove STATE              stops the prefix's wineserver, deletes it
set -euo pipefail
action=$1 state=$2
shift 2

remove() {
  [ -f "$state" ] || return 0
  local dir
  dir=$(cat "$state")
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    WINEPREFIX=$dir wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$dir wineserver -w >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  rm -f "$state"
}

case "$action" in
  make)
    arch=$1
    shift
    case "$arch" in
      win32 | win64) ;;
      *) echo "wine-prefix: ARCH is win32 or win64, not $arch" >&2; exit 2 ;;
    esac
    remove  # what an interrupted run left behind
    dir=$(mktemp -d "${TMPDIR:-/tmp}/vellix-$arch.XXXXXX")
    echo "$dir" >"$state"
    export WINEPREFIX=$dir WINEARCH=$arch WINEDEBUG=-all
    export HOME=${HOME:-$dir}
    # One wineserver for the whole run, started before any test so that none
    # of them has to wait for it; its output goes nowhere, so it holds no
    # test's pipe open. Should the run be cut short, it still ends itself a
    # minute after its last program.
    wineserver -p60 </dev/null >/dev/null 2>&1
    # No Mono or Gecko: making the prefix must never ask for anything.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1
    sys32="$dir/drive_c/windows/system32"
    # A 64-bit prefix keeps its 32-bit system DLLs in syswow64: without it
    # Wine made no 64-bit prefix (wine64 missing: scripts/setup.sh all).
    if [ ! -d "$sys32" ] || { [ "$arch" = win64 ] && [ ! -d "$dir/drive_c/windows/syswow64" ]; }; then
      echo "wine-prefix: Wine made no $arch prefix; is Wine for it installed (scripts/setup.sh all)?" >&2
      exit 1
    fi
    for dll in "$@"; do cp -f "$dll" "$sys32/"; done
    ;;
  remove) remove ;;
  *) echo "usage: $0 make STATE win32|win64 [DLL...] | remove STATE" >&2; exit 2 ;;
esac
