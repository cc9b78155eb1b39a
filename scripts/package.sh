#!/usr/bin/env bash
# Makes the release packages in build/packages/, with SHA256SUMS over all
# that is there:
#   deb    the Debian packages: vellix, libvellix0, libvellix-sim0, ...,
#          libvellix-dev, from the release tree build/release (cpack)
#   zip    the Windows release, Vellix-<version>-windows.zip, from the x86
#          and x64 trees build/win and build/win64 (cpack)
#   wheel  the Python package, vellix-<version>-py3-none-manylinux_2_N_<machine>.whl,
#          carrying the Linux libraries of build/wheel (the release's, with
#          libstdc++ linked in), tagged with the oldest glibc they load on
#   web    the web page, vellix-web-<version>.zip (web/build.sh)
#
#   scripts/package.sh [deb] [zip] [wheel] [web]      (all four by default)
#
# Two builds of one commit make the same bytes, in whatever folder and at
# whatever time (tests/release/reproducible.sh checks it): every tool dates
# what it makes by the last commit (SOURCE_DATE_EPOCH, unless it is set),
# every zip is rewritten with its members sorted and of that time
# (packaging/reproducible-zip.py), and no build folder gets into a binary
# (cmake/vellix-reproducible.cmake).
#
# A tree that scripts/test-all.sh has built is used as it is; one that is
# missing is configured here for the products alone. A tool that is missing
# is named, with the command that installs it (scripts/setup.sh all).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/packages
jobs=${JOBS:-$(nproc)}
python=/usr/bin/python3  # Debian's, whose setuptools and wheel build the wheel

what=("$@")
((${#what[@]})) || what=(deb zip wheel web)
for w in "${what[@]}"; do
  case "$w" in deb | zip | wheel | web) ;; *) echo "usage: $0 [deb] [zip] [wheel] [web]" >&2; exit 2 ;; esac
done
wants() { [[ " ${what[*]} " == *" $1 "* ]]; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
fi
if [[ ! "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]]; then
  echo "package: cannot date the release: this is no git checkout with a commit, and SOURCE_DATE_EPOCH" \
    "(the release's time, in seconds since 1970) is not set: set it, then run this again" >&2
  exit 2
fi
export SOURCE_DATE_EPOCH

# The tools each part needs, checked before anything is built.
missing=()
need() { command -v "$1" >/dev/null || missing+=("$1"); }
need cmake; need ninja; need sha256sum
if wants deb || wants wheel; then need g++; need objdump; need strip; fi
if wants deb; then need cpack; need dpkg-deb; need dpkg-shlibdeps; need dpkg-gensymbols; need file; fi
if wants zip; then need i686-w64-mingw32-g++-posix; need x86_64-w64-mingw32-g++-posix; need cpack; fi
if wants wheel; then
  "$python" -c 'import setuptools, wheel, pip' 2>/dev/null || missing+=("$python with setuptools, wheel and pip")
fi
if wants web; then need emcc; fi
if ((${#missing[@]})); then
  printf -v list '%s, ' "${missing[@]}"
  echo "package: missing ${list%, }: install them with 'bash scripts/setup.sh all', then run this again" >&2
  exit 2
fi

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
  "$python" packaging/reproducible-zip.py "$work"/zip/*.zip
  cp "$work"/zip/*.zip "$out/"
fi

if wants wheel; then
  # The wheel's tree (preset wheel): the release's libraries with libstdc++
  # and libgcc linked in, so that they need of the system no more than glibc.
  wheel_tree=build/wheel
  wheel_libs=(vellix vellix-sim vellix-flash vellix-flash-sim)
  if [ ! -f "$wheel_tree/CMakeCache.txt" ]; then
    cmake --preset wheel >/dev/null
  fi
  if ! grep -qx 'VELLIX_STATIC_CXX_RUNTIME:BOOL=ON' "$wheel_tree/CMakeCache.txt"; then
    echo "package: $wheel_tree is not the wheel's tree (VELLIX_STATIC_CXX_RUNTIME): remove it, or configure it with --preset wheel" >&2
    exit 2
  fi
  cmake --build "$wheel_tree" -j "$jobs" --target "${wheel_libs[@]}"

  # The package's sources with the libraries beside them, named by their
  # SONAMEs (a wheel holds no links), stripped as the Debian packages are.
  src=$work/wheel-src
  mkdir -p "$src"
  cp -r bindings/python/vellix bindings/python/setup.py bindings/python/pyproject.toml LICENSE "$src/"
  find "$src" -name __pycache__ -prune -exec rm -rf {} +
  mkdir "$src/vellix/_libs"
  for lib in "${wheel_libs[@]}"; do
    # A library's version need not be the project's (the C API's is its own).
    file=$(readlink -f "$wheel_tree/lib$lib.so")
    soname=$(objdump -p "$file" | sed -n 's/^ *SONAME *//p')
    strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$src/vellix/_libs/$soname" "$file"
  done
  # A library they need that a system may lack (Nettle, for the SHA-256)
  # goes beside them, where their RUNPATH ($ORIGIN) finds it first, with its
  # copyright; glibc's own are every system's.
  mkdir "$src/vellix/_libs/licenses"
  deps=$(for f in "$src"/vellix/_libs/*.so*; do objdump -p "$f" | sed -n 's/^ *NEEDED *//p'; done | LC_ALL=C sort -u |
    grep -vE '^(libc|libm|libdl|libpthread|librt|ld-linux[-a-z0-9_]*)\.so' | grep -v '^libvellix' || true)
  for dep in $deps; do
    path=$(g++ -print-file-name="$dep")
    [ "$path" != "$dep" ] && [ -f "$path" ] || { echo "package: $dep, which the wheel's libraries need, is not found" >&2; exit 1; }
    path=$(readlink -f "$path")
    strip --strip-unneeded --remove-section=.comment -o "$src/vellix/_libs/$dep" "$path"
    owner=$(dpkg -S "$path" 2>/dev/null | sed -n '1s/:.*//p')
    if [ -z "$owner" ] || [ ! -f "/usr/share/doc/${owner%:*}/copyright" ]; then
      echo "package: no copyright found for $dep ($path), which the wheel would carry" >&2
      exit 1
    fi
    cp "/usr/share/doc/${owner%:*}/copyright" "$src/vellix/_libs/licenses/$dep.copyright"
  done
  for f in "$src"/vellix/_libs/libvellix*.so*; do
    if [ -n "$deps" ] && ! objdump -p "$f" | grep -qE '(RUNPATH|RPATH) +\$ORIGIN(:|$)'; then
      echo "package: $(basename "$f") does not look beside itself (\$ORIGIN) for $deps: build $wheel_tree afresh" >&2
      exit 1
    fi
  done
  # The platform tag: the newest glibc symbol version the libraries need
  # (manylinux_2_N, PEP 600). Nothing of libstdc++ may be left to need.
  needs=$(for f in "$src"/vellix/_libs/*.so*; do objdump -T "$f"; done)
  if grep -qE '\((GLIBCXX|CXXABI|GCC)_' <<<"$needs"; then
    echo "package: the wheel's libraries still need the system's libstdc++ or libgcc: $wheel_tree must link them in" >&2
    exit 1
  fi
  glibc=$(grep -oE '\(GLIBC_2\.[0-9]+(\.[0-9]+)?\)' <<<"$needs" | tr -d '()' | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  [ -n "$glibc" ] || { echo "package: the wheel's libraries name no glibc version" >&2; exit 1; }
  minor=$(cut -d. -f2 <<<"$glibc")
  rm -f "$out"/vellix-*.whl
  VELLIX_WHEEL_PLATFORM=manylinux_2_${minor}_$(uname -m) \
    "$python" -m pip wheel --quiet --no-deps --no-build-isolation --no-index -w "$work/wheel" "$src"
  "$python" packaging/reproducible-zip.py "$work"/wheel/*.whl
  cp "$work"/wheel/*.whl "$out/"
fi

if wants web; then
  # Made in build/web, which puts its zip into build/packages itself.
  JOBS=$jobs bash web/build.sh
  [ -f "$out/vellix-web-$version.zip" ] || { echo "package: web/build.sh made no vellix-web-$version.zip" >&2; exit 1; }
  "$python" packaging/reproducible-zip.py "$out/vellix-web-$version.zip"
fi

# The npm tarball, vellix-web-flasher-<version>.tgz, is web/build.sh's too:
# npm pack sorts its members, owns them by 0:0 and dates them all alike, so
# tests/release/reproducible.sh compares it with the rest.
if wants web; then
  [ -f "$out/vellix-web-flasher-$version.tgz" ] || { echo "package: web/build.sh made no vellix-web-flasher-$version.tgz" >&2; exit 1; }
fi

(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -r sha256sum >"$work/SHA256SUMS")
mv "$work/SHA256SUMS" "$out/SHA256SUMS"
echo "package: $(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P ' | tr -d '\n')in build/packages"
