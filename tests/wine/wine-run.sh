#!/usr/bin/env bash
# Runs one Windows program under Wine in the tree's prefix (tests/wine/wine-prefix.sh).
#   wine-run.sh PREFIX [--empty-stdout] [--stdin] [--limit SECONDS] -- PROGRAM [ARGS...]
# --empty-stdout: the program must print nothing to standard output (its own
# findings go to standard error). --stdin: the program reads this script's
# standard input (otherwise it reads nothing). --limit: how long the program
# may take (default 120 s); past it, it is ended and the run fails.
#
# The program's output goes through files, so that no program Wine starts
# for the prefix (its services, a new wineserver) holds the caller's pipes
# open after the program has ended. A program whose wineserver went away
# while it ran is a failure, whatever its exit code: Wine ends every program
# of a server that has gone with exit code 0.
set -euo pipefail
me=wine-run
prefix=$1
shift
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac
empty_stdout=0
stdin=/dev/null
limit=120
while [ "$1" != "--" ]; do
  case "$1" in
    --empty-stdout) empty_stdout=1 ;;
    --stdin) stdin=/dev/stdin ;;
    --limit) limit=$2; shift ;;
    *) echo "$me: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
shift
program=${1##*/}

if [ ! -f "$prefix/.vellix-prefix" ]; then
  echo "$me: no Wine prefix at $prefix (step: prefix start); the fixture wine_prefix_make makes it: run the tests through ctest" >&2
  exit 1
fi
export WINEPREFIX=$prefix WINEDEBUG=-all HOME=${HOME:-$prefix}

# The process id of the prefix's wineserver, or none: the server whose
# working folder is the prefix's server folder. Debian's Wine keeps that
# folder's name in the prefix; elsewhere it lies in the user's fixed folder.
server_id() {
  local top dir p
  top=$(cat "$prefix/wineserver" 2>/dev/null) && top=/tmp/$top || top=/tmp/.wine-$(id -u)
  dir=$top/server-$(stat -c %D "$prefix")-$(printf %x "$(stat -c %i "$prefix")")
  for p in $(pgrep '^wineserver'); do
    [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$dir" ] && { echo "$p"; return; }
  done
  echo none
}
before=$(server_id)
if [ "$before" = none ]; then
  # Wine 8.0's server has been seen to crash on a loaded machine (see
  # docs/testing.md, "Wine on a busy machine"): one started by a program
  # would end whenever no program runs, so this run's own is started again.
  echo "$me: the prefix's wineserver had ended (its messages: $prefix/wineserver.log); starting it again" >&2
  timeout 60 wineserver -p60 </dev/null >/dev/null 2>>"$prefix/wineserver.log" || true
  before=$(server_id)
  if [ "$before" = none ]; then
    echo "$me: the prefix's wineserver did not start within 60 s (step: prefix start)" >&2
    exit 1
  fi
fi

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
rc=0
timeout -k 10 "$limit" wine "$@" >"$out" 2>"$err" <"$stdin" || rc=$?
after=$(server_id)
if ((empty_stdout)) && [ -s "$out" ]; then
  echo "$me: the program printed to standard output:" >&2
  od -c "$out" | head -20 >&2
  rc=1
else
  cat "$out"
fi
cat "$err" >&2
if ((rc == 124 || rc == 137)); then
  echo "$me: $program did not end within $limit s under Wine (step: program start or its check); it was ended" >&2
  exit 1
fi
if [ "$after" != "$before" ]; then
  echo "$me: the prefix's wineserver ended while $program ran (step: program start); its result cannot be trusted" >&2
  exit 1
fi
exit "$rc"
