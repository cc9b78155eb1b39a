#!/usr/bin/env bash
# The main job: install what it needs, build the flasher, and flash the sample
# into the built-in simulated device, showing the progress and the result.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache and the caches of the tests live under HOME, which a bare CI
# environment may not set.
export HOME=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
bash scripts/setup.sh main
cmake --preset main >/dev/null
cmake --build --preset main
# --sim-realtime: the simulated device takes its time as a real one would, so
# that the progress bar is seen to move.
./build/main/cli/vellix flash --simulate --sim-realtime examples/sample.hex --image-out build/main/flashed.bin
echo
echo "The first 64 bytes of the simulated device's flash from 0xF000, as written to build/main/flashed.bin:"
od -A x -t x1z -N 64 build/main/flashed.bin | sed 's/^/  /'
