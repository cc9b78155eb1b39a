#!/usr/bin/env bash
# Runs one Windows program under Wine in the run's prefix.
#   wine-run.sh STATE [--empty-stdout] [--stdin] -- PROGRAM [ARGS...]
# --empty-stdout: the program must print nothing to standard output (its own
# findings go to standard error). --stdin: the program reads this script's
# standard input (otherwise it reads nothing).
set -euo pipefail
state=$1
shift
empty_stdout=0
stdin=/dev/null
while [ "$1" != "--" ]; do
  case "$1" in
    --empty-stdout) empty_stdout=1 ;;
    --stdin) stdin=/dev/stdin ;;
    *) echo "wine-run: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
shift

WINEPREFIX=$(cat "$state")
export WINEPREFIX WINEDEBUG=-all HOME=${HOME:-$WINEPREFIX}
if ((empty_stdout)); then
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  rc=0
  wine "$@" >"$out" <"$stdin" || rc=$?
  if [ -s "$out" ]; then
    echo "wine-run: the program printed to standard output:" >&2
    od -c "$out" | head -20 >&2
    rc=1
  fi
  exit "$rc"
fi
exec wine "$@" <"$stdin"
