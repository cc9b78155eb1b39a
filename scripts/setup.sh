#!/usr/bin/env bash
# Installs what the project needs from Debian's packages. Idempotent: packages
# already present are left alone, and apt is not touched when nothing is missing.
#   setup.sh main   what the main job (build and run the flasher) needs
#   setup.sh all    everything: tests, benchmarks, sanitizers, and the Windows
#                   DLL's cross compiler and Wine to run its tests
set -euo pipefail

profile=${1:-all}

main_pkgs=(cmake g++ ninja-build make)
# The flasher's argument parsing, formatting and JSON (header-only use).
main_pkgs+=(libcli11-dev libfmt-dev nlohmann-json3-dev)
# SHA-256 of the input files, from Debian's crypto library.
main_pkgs+=(nettle-dev)
# vellix(1), made from the flasher's --help when it is built.
main_pkgs+=(help2man)
# The Windows builds, 32-bit and 64-bit: mingw-w64's posix-threads compilers
# (std::thread and std::mutex need them), their headers and binutils, and
# Wine for both (wine32 runs the x86 programs, wine64 the x64 ones).
win_pkgs=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
          binutils-mingw-w64-i686 wine wine32)
win_pkgs+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
           binutils-mingw-w64-x86-64 wine64)
# Host bindings' tests: Debian's pytest for /usr/bin/python3, and mono for C#.
bind_pkgs=(python3-pytest mono-mcs mono-runtime)
# The flasher's tests: a real terminal (tmux) for the progress bar, and
# python's intelhex as an independent reader of HEX files.
cli_pkgs=(tmux python3-intelhex)
# The real-kernel test of libvellix.so: a QEMU guest with a busybox initramfs
# (the guest's kernel is fetched by the test itself, tests/guest/fetch-kernel.sh).
guest_pkgs=(qemu-system-x86 busybox-static cpio)
# The fuzz targets: clang with libFuzzer (tests/fuzz).
fuzz_pkgs=(clang-15 libfuzzer-15-dev)
# The web flasher: emscripten compiles the engine to WebAssembly, and the
# browser tests run Debian's Chromium under playwright-core (tests/web, from
# npm). npm comes with Node.js where that is not Debian's own.
web_pkgs=(emscripten chromium)
command -v npm >/dev/null || web_pkgs+=(npm)
# The packages (scripts/package.sh) and their tests (tests/release): cpack's
# Debian packages need dpkg-dev (dpkg-shlibdeps) and file, lintian checks
# them, the bash completion is loaded as bash-completion does and the man
# page rendered with groff; the wheel is built with Debian's setuptools,
# wheel and pip (no package index) and installed into a venv.
pkg_pkgs=(dpkg-dev file lintian bash-completion groff-base python3-setuptools python3-wheel python3-pip
          python3-venv)
# zlib: the oracle of the image's CRC-32 test. pkgconf: pkg-config, with which
# the consumer tests build against the installed libraries as users do.
all_pkgs=("${main_pkgs[@]}" "${pkg_pkgs[@]}" ccache googletest libgtest-dev libgmock-dev zlib1g-dev pkgconf
          libbenchmark-dev python3 "${win_pkgs[@]}" "${bind_pkgs[@]}" "${cli_pkgs[@]}" "${guest_pkgs[@]}"
          "${fuzz_pkgs[@]}" "${web_pkgs[@]}")

case "$profile" in
  main) want=("${main_pkgs[@]}") ;;
  all)  want=("${all_pkgs[@]}") ;;
  *) echo "usage: $0 main|all" >&2; exit 2 ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${want[@]}"; do
  # wine32 is an i386 package: it is only seen under its architecture.
  case "$p" in wine32) q="wine32:i386" ;; *) q="$p" ;; esac
  installed "$q" || missing+=("$q")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$profile" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
