#!/usr/bin/env bash
# Installs everything, builds everything and runs every test. The test build
# is also the sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer,
# aborting on the first report); a small ThreadSanitizer build runs the threads
# test; the benchmarks run briefly from the release build, which the
# packages are made of and tested as users get them. Every build tree is
# a preset of CMakePresets.json (tests/fuzz has its own).
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache and the caches of the tests live under HOME, which a bare CI
# environment may not set.
export HOME=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}

# Each stage's wall time goes into one closing line, so that CI's budget
# shows where it goes.
times=()
last=$SECONDS
stage() {
  times+=("$1 $((SECONDS - last)) s")
  last=$SECONDS
}

bash scripts/setup.sh all
stage setup

jobs=$(nproc)
# No Python of the suite leaves bytecode beside the sources.
export PYTHONDONTWRITEBYTECODE=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Every ctest run's count goes into one closing line.
counts=$(mktemp)
one=$(mktemp)
trap 'rm -f "$counts" "$one"' EXIT
run_ctest() {
  ctest "$@" | tee "$one"
  sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$one" >>"$counts"
}

cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
run_ctest --preset test -j "$jobs"
stage test

# The threads test under ThreadSanitizer: a small build of its own in
# build/tsan, holding the simulated library, libvellix.so's sources over a
# fake hidraw tree and the test (tests/threads), and the flash library's
# C interface tests over its twin (api/tests), not the whole suite.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
run_ctest --preset tsan -j "$jobs"
stage tsan

# The fuzz targets, built with clang and libFuzzer in build/fuzz (ASan +
# UBSan too), each run for a few seconds from its seed corpus by that build's
# own ctest. scripts/fuzz-long.sh runs them for longer.
(cd tests/fuzz && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$jobs")
(cd tests/fuzz && run_ctest --preset fuzz -j "$jobs")
stage fuzz

# The Windows DLLs: cross-built with mingw-w64 for x86 in build/win and for
# x64 in build/win64, each tree's tests (the export and import tables, the
# DLLs under Wine, the unit suite under Wine) run by its own ctest in a Wine
# prefix of its architecture. Both are built first: the release zip is made
# of both.
for tree in win win64; do
  cmake --preset $tree >/dev/null
  cmake --build --preset $tree -j "$jobs"
done
# Each tree keeps its Wine prefix (tests/wine/wine-prefix.sh); a test that
# fails fails the run.
run_ctest --preset win -j "$jobs"
run_ctest --preset win64 -j "$jobs"
stage windows

# The web flasher: the engine and the simulated bootloader compiled to
# WebAssembly with emscripten (build/web), the page packaged
# (build/packages/vellix-web-*.zip), and its tests in Debian's Chromium under
# playwright-core: the package unpacked and opened from file://, over a
# navigator.hid stand-in whose device is the simulated bootloader.
JOBS=$jobs bash web/build.sh
npm ci --prefix tests/web --ignore-scripts --no-audit --no-fund --loglevel=error
node --test --test-reporter=tap tests/web/ | tee "$one"
awk '/^# pass /{p=$3} /^# fail /{f=$3} END {print f + 0, p + f}' "$one" >>"$counts"
stage web
# The page and the npm package's example in Chromium over real WebHID, in
# the QEMU guest, over a USB device (tests/web/run-web-guest.sh; docs/web.md
# has the figures).
cmake --build build/test --target wine_guest_device
bash tests/web/run-web-guest.sh build/test/tests/wine_guest/wine_guest_device build/web/site \
  examples/sample.hex build/packages/vellix-web-flasher-*.tgz build/web/guest-run
echo "0 1" >>"$counts"
stage web-guest

# The release tree build/release: Release with the hardening of Debian's
# packages, installed under /usr. The benchmarks run from it (what users
# run), and the packages are made of it.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
for b in build/release/bench/vellix_bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.05
done
stage release

# The packages (scripts/package.sh): the Debian packages, the Windows zip
# and the Python wheel in build/packages beside the web page's zip, with
# SHA256SUMS; then tested as a user gets them (tests/release): lintian,
# their contents, the install into this machine and its purge (as root),
# the zip under Wine, the wheel in a virtual environment.
JOBS=$jobs bash scripts/package.sh
cmake -S tests/release -B build/release-test >/dev/null
run_ctest --test-dir build/release-test -j "$jobs" --output-on-failure --timeout 300
stage packages

# The release is reproducible (tests/release/reproducible.sh): the checkout
# cloned into another folder, its packages built there again without the
# compiler cache (the products alone, with every core), and both SHA256SUMS
# the same. Its time is the stage "reproducible" below.
JOBS=$jobs bash tests/release/reproducible.sh --packaged
echo "0 1" >>"$counts"
stage reproducible

printf "Time:"; printf " %s;" "${times[@]}"; echo " $SECONDS s in all"
awk '{failed += $1; total += $2} END {printf "Tests: %d passed, %d failed\n", total - failed, failed}' "$counts"
