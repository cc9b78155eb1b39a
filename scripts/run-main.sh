#!/usr/bin/env bash
# The main job: install what it needs, build it, run it against the
# built-in simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh main
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIX_TESTS=OFF >/dev/null
cmake --build build/main --target vellix-demo
./build/main/vellix-demo
