#!/usr/bin/env bash
# The Wine prefix of one build tree: made once, then kept for every later run.
#   wine-prefix.sh make PREFIX ARCH [--hidraw] [DLL...]
#       makes PREFIX for ARCH (win32 or win64, WINEARCH) unless a whole one of
#       this Wine is there already, puts each DLL into its system directory
#       (of ARCH's programs) and starts its wineserver for the run.
#       --hidraw: Wine's bus driver finds hidraw devices without udevd (the
#       QEMU guest's prefix).
#   wine-prefix.sh stop PREFIX
#       stops the prefix's wineserver and every program of it; the prefix stays.
# A prefix is made in a folder of its own beside PREFIX and moved into place
# only once it is whole, with a time limit on every step: a run that is killed
# or fails leaves no half-made prefix, and the next run makes it afresh.
set -euo pipefail
me=wine-prefix
action=${1:-} prefix=${2:-}
[ -n "$prefix" ] || { echo "usage: $0 make PREFIX win32|win64 [--hidraw] [DLL...] | stop PREFIX" >&2; exit 2; }
shift 2
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac

# The seconds each step may take. Making a prefix takes some 5 s on an idle
# machine; a loaded one has been seen to need ten times that.
make_limit=${VELLIX_WINE_PREFIX_LIMIT:-300}
step_limit=60

export WINEDEBUG=-all
# Mono and Gecko are never installed: making a prefix must never ask anything.
export WINEDLLOVERRIDES="mscoree,mshtml="

# stop_server DIR: ends the wineserver of DIR and all its programs, the
# keeper (below) first.
stop_server() {
  if [ -f "$1/.vellix-keeper" ]; then
    kill -- "-$(cat "$1/.vellix-keeper")" 2>/dev/null || true
    rm -f "$1/.vellix-keeper"
  fi
  WINEPREFIX=$1 timeout "$step_limit" wineserver -k </dev/null >/dev/null 2>&1 || true
  WINEPREFIX=$1 timeout "$step_limit" wineserver -w </dev/null >/dev/null 2>&1 || true
}

# What a whole prefix records, last of all: the Wine it was made by, so that
# an upgraded Wine gets a new prefix rather than an update in a test's first call.
stamp() {
  local kind=$arch
  ((hidraw)) && kind="$arch hidraw"
  echo "$(wine --version 2>/dev/null) $kind"
}

# fail STEP WHAT: the step's message, and the half-made prefix removed.
fail() {
  echo "$me: $2 (step: $1; prefix $prefix). Run the tests again; if it recurs, run 'bash scripts/setup.sh all' and see docs/testing.md, 'Wine on a busy machine'." >&2
  [ -n "${new:-}" ] && { stop_server "$new"; rm -rf "$new"; }
  exit 1
}

make_prefix() {
  # What an interrupted run left behind.
  for old in "$prefix".new.*; do
    [ -d "$old" ] || continue
    stop_server "$old"
    rm -rf "$old"
  done
  new=$(mktemp -d "$prefix.new.XXXXXX")
  export WINEPREFIX=$new WINEARCH=$arch
  # HOME is only read for its own files: a bare environment may not set it.
  export HOME=${HOME:-$new}
  timeout "$make_limit" wineboot -i </dev/null >/dev/null 2>&1 ||
    fail "prefix start" "Wine did not make a $arch prefix within $make_limit s (wineboot exit $?)"
  if ((hidraw)); then
    # Without udevd (the guest), Wine's bus driver finds hidraw devices only
    # with SDL off and its own /dev watch on.
    for value in "Enable SDL" DisableUdevd; do
      data=0
      [ "$value" = DisableUdevd ] && data=1
      timeout "$step_limit" wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v "$value" /t REG_DWORD \
        /d $data /f </dev/null >/dev/null 2>&1 || fail "prefix start" "Wine did not set winebus's '$value' within $step_limit s"
    done
  fi
  # The registry reaches the disk when the prefix's server ends.
  timeout "$step_limit" wineserver -w </dev/null >/dev/null 2>&1 ||
    fail "prefix start" "Wine's server did not end within $step_limit s after making the prefix"
  # A 64-bit prefix keeps its 32-bit system DLLs in syswow64: without it
  # Wine made no 64-bit prefix (wine64 missing: scripts/setup.sh all).
  [ -d "$new/drive_c/windows/system32" ] && [ -f "$new/system.reg" ] &&
    { [ "$arch" = win32 ] || [ -d "$new/drive_c/windows/syswow64" ]; } ||
    fail "prefix start" "Wine made no whole $arch prefix; is Wine for it installed (scripts/setup.sh all)?"
  if ((hidraw)) && ! grep -q '"DisableUdevd"=dword:00000001' "$new/system.reg"; then
    fail "prefix start" "Wine did not save winebus's settings"
  fi
  stamp >"$new/.vellix-prefix"
  rm -rf "$prefix"
  mv -T "$new" "$prefix"
  new=
}

case "$action" in
  make)
    arch=${1:-}
    shift || true
    case "$arch" in
      win32 | win64) ;;
      *) echo "$me: ARCH is win32 or win64, not '$arch'" >&2; exit 2 ;;
    esac
    hidraw=0
    if [ "${1:-}" = --hidraw ]; then hidraw=1; shift; fi
    if [ ! -f "$prefix/.vellix-prefix" ] || [ "$(cat "$prefix/.vellix-prefix")" != "$(stamp)" ]; then
      [ -d "$prefix" ] && stop_server "$prefix"
      make_prefix
    fi
    # This run's own server, whatever an earlier run left running.
    stop_server "$prefix"
    sys32="$prefix/drive_c/windows/system32"
    for dll in "$@"; do cp -f "$dll" "$sys32/"; done
    # One wineserver for the whole run, started before any test so that none
    # of them has to wait for it; its messages go to a file of the prefix, so
    # it holds no test's pipe open. Should the run be cut short, it still ends
    # itself a minute after its last program.
    export WINEPREFIX=$prefix
    timeout "$step_limit" wineserver -p60 </dev/null >/dev/null 2>>"$prefix/wineserver.log" ||
      fail "prefix start" "Wine's server did not start within $step_limit s"
    # A program that stays for the whole run, waiting on a pipe nobody
    # writes: while one runs, Wine keeps the prefix's services up. When the
    # last program ends Wine shuts them down, and Wine 8.0's server was seen
    # to crash when a burst of programs started in that moment (the tests
    # start at once, right after the fixture). Its process group is
    # ended by stop.
    setsid bash -c 'echo $$ >"$1/.vellix-keeper"; sleep infinity | wine cmd /c pause' keeper "$prefix" \
      </dev/null >/dev/null 2>&1 &
    for _ in $(seq 50); do [ -s "$prefix/.vellix-keeper" ] && break; sleep 0.1; done
    [ -s "$prefix/.vellix-keeper" ] || fail "program start" "the prefix's keeper did not start"
    # A first program brings up the prefix's services now, with nowhere to
    # write, rather than in a test whose pipes they would then hold.
    timeout -k 10 "$step_limit" wine cmd /c exit 0 </dev/null >/dev/null 2>&1 ||
      fail "program start" "Wine did not run a first program within $step_limit s"
    ;;
  stop) stop_server "$prefix" ;;
  *) echo "usage: $0 make PREFIX win32|win64 [--hidraw] [DLL...] | stop PREFIX" >&2; exit 2 ;;
esac
