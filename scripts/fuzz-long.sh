#!/usr/bin/env bash
# Runs every fuzz target for longer than CI does and prints, per target, the
# executions reached and their rate.
#   scripts/fuzz-long.sh [seconds per target, default 600] [workers, default half the cores]
# Targets run one after another, each with that many worker processes
# (libFuzzer's fork mode). New inputs go to build/fuzz/corpus/<target>; the
# seeds in tests/fuzz/corpus stay as they are. A failing input is saved as
# build/fuzz/crash-<target>-*, and the script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
workers=${2:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
targets=(${FUZZ_TARGETS:-})

(cd tests/fuzz && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz >/dev/null)
if ((${#targets[@]} == 0)); then
  for t in build/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
printf '%-22s %14s %10s %8s  %s\n' target executions exec/s seconds result
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  log="build/fuzz/$t.long.log"
  start=$(date +%s)
  if build/fuzz/"$t" -fork="$workers" -max_total_time="$seconds" -artifact_prefix="build/fuzz/crash-$t-" \
       "build/fuzz/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    result=clean
  else
    result="FAILED (see $log)"
    status=1
  fi
  elapsed=$(( $(date +%s) - start ))
  # Fork mode's status lines: "#<executions>: cov: ... time: <seconds>s ...";
  # the rate is the whole run's, all workers together.
  last=$(grep -E '^#[0-9]+: ' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
  fuzzed=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
  rate=$([ -n "$execs" ] && [ "${fuzzed:-0}" -gt 0 ] && echo $(( execs / fuzzed )) || echo "?")
  printf '%-22s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$elapsed" "$result"
done
exit $status
