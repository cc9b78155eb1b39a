#!/usr/bin/env bash
# Makes the release packages in build/packages/, with SHA256SUMS over all
# that is there (the web page's zip too, which web/build.sh puts there):
#   deb    the Debian packages: vellix, libvellix0, libvellix-sim0, ...,
#          libvellix-dev, from the release tree build/release (cpack)
#   zip    the Windows release, Vellix-<version>-windows.zip, from the x86
#          and x64 trees build/win and build/win64 (cpack)
#   wheel  the Python package, vellix-<version>-py3-none-<platform>.whl,
#          carrying the Linux libraries of the release tree
#
#   scripts/package.sh [deb] [zip] [wheel]      (all three by default)
#
# A tree that scripts/test-all.sh has built is used as it is; one that is
# missing is configured here for the products alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
jobs=${JOBS:-$(nproc)}
python=/usr/bin/python3  # Debian's, whose setuptools and wheel build the wheel

what=("$@")
((${#what[@]})) || what=(deb zip wheel)
for w in "${what[@]}"; do
  case "$w" in deb | zip | wheel) ;; *) echo "usage: $0 [deb] [zip] [wheel]" >&2; exit 2 ;; esac
done
wants() { [[ " ${what[*]} " == *" $1 "* ]]; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

version=$(sed -n 's/^project(Vellix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The release tree (preset release): Release, with Debian's hardening,
# installed under /usr; made here without the benchmarks.
release=build/release
if wants deb || wants wheel; then
  if [ ! -f "$release/CMakeCache.txt" ]; then
    cmake --preset release -DVELLIX_BENCH=OFF >/dev/null
  fi
  for setting in CMAKE_BUILD_TYPE:STRING=Release CMAKE_INSTALL_PREFIX:PATH=/usr VELLIX_HARDEN:BOOL=ON; do
    if ! grep -qx "$setting" "$release/CMakeCache.txt"; then
      echo "package: $release is not a release tree ($setting): remove it, or configure it so" >&2
      exit 2
    fi
  done
  cmake --build "$release" -j "$jobs" --target vellix_packaged
fi

if wants deb; then
  rm -f "$out"/*.deb
  (cd "$release" && cpack -G DEB -B "$work/deb" >/dev/null)
  cp "$work"/deb/*.deb "$out/"
fi

if wants zip; then
  for tree in win win64; do
    [ -f "build/$tree/CMakeCache.txt" ] || cmake --preset "$tree" -DVELLIX_TESTS=OFF >/dev/null
    cmake --build "build/$tree" -j "$jobs"
  done
  rm -f "$out"/Vellix-*-windows.zip
  cpack --config build/win/CPackConfig.cmake -B "$work/zip" >/dev/null
  cp "$work"/zip/*.zip "$out/"
fi

if wants wheel; then
  # The package's sources with the libraries beside them, named by their
  # SONAMEs (a wheel holds no links), stripped as the Debian packages are.
  src=$work/wheel-src
  mkdir -p "$src"
  cp -r bindings/python/vellix bindings/python/setup.py bindings/python/pyproject.toml "$src/"
  find "$src" -name __pycache__ -prune -exec rm -rf {} +
  mkdir "$src/vellix/_libs"
  for lib in vellix vellix-sim vellix-flash vellix-flash-sim; do
    # A library's version need not be the project's (the C API's is its own).
    [ -e "$release/lib$lib.so" ] || continue
    file=$(readlink -f "$release/lib$lib.so")
    soname=$(objdump -p "$file" | sed -n 's/^ *SONAME *//p')
    strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$src/vellix/_libs/$soname" "$file"
  done
  rm -f "$out"/vellix-*.whl
  "$python" -m pip wheel --quiet --no-deps --no-build-isolation --no-index -w "$work/wheel" "$src"
  cp "$work"/wheel/*.whl "$out/"
fi

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -r sha256sum >"$work/SHA256SUMS")
mv "$work/SHA256SUMS" "$out/SHA256SUMS"
echo "package: $(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P ' | tr -d '\n')in build/packages"
