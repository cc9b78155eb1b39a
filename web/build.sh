#!/usr/bin/env bash
# Builds the web flasher with Debian's emscripten: build/web/site (the page,
# its scripts and the engine), build/packages/vellix-web-<version>.zip, and
# the simulated device the browser tests use.
set -euo pipefail
cd "$(dirname "$0")/.."
# emscripten runs its JavaScript tools with the node on PATH, which finds
# Debian's acorn only through NODE_PATH when it is not Debian's own node.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
export EMSDK_PYTHON=/usr/bin/python3
# A warning in the project's sources fails the build, as in the presets.
emcmake cmake -S web -B build/web -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIX_WERROR=ON >/dev/null
cmake --build build/web -j "${JOBS:-$(nproc)}"
# The npm package for makers' own pages, beside the zip. npm pack dates every
# member alike and sorts them, so the same files give the same bytes; their
# modes it keeps, so they are set here, whatever the umask made them.
version=$(node -p "require('./build/web/npm/package.json').version")
find build/web/npm -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
rm -f build/packages/vellix-web-flasher-*.tgz
npm pack --silent --pack-destination build/packages ./build/web/npm >/dev/null
[ -f "build/packages/vellix-web-flasher-$version.tgz" ] || { echo "web/build.sh: npm pack made no vellix-web-flasher-$version.tgz" >&2; exit 1; }
