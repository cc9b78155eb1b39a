#!/usr/bin/env bash
# What pip tells of the wheel once it is installed, and whether its platform
# tag is true: the newest GLIBC symbol version its libraries need (objdump -T)
# is at most the tag's manylinux_2_N, and they need nothing of the system's
# libstdc++ or libgcc, which the tag cannot state.
#   wheel_metadata.sh PACKAGES VERSION LICENSE
set -uo pipefail
dir=$1 version=$2 license=$3
python=/usr/bin/python3
wheels=("$dir"/vellix-"$version"-py3-none-*.whl)
wheel=${wheels[0]}
[ -f "$wheel" ] || { echo "FAIL: no wheel of $version in $dir"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$python" -m venv --without-pip "$work/venv" || exit 1
"$python" -m pip --python "$work/venv/bin/python" install --quiet --no-index --no-deps "$wheel" || {
  echo "FAIL: pip cannot install $wheel"
  exit 1
}
show=$("$python" -m pip --python "$work/venv/bin/python" show --verbose --files vellix) || fail "pip show vellix failed"
echo "$show" | sed -n '1,/^Files:/p'
field() { sed -n "s/^$1: //p" <<<"$show" | head -n 1; }
[ "$(field Version)" = "$version" ] || fail "pip show gives version '$(field Version)', not $version"
[ "$(field License)" = "Apache-2.0" ] || fail "pip show gives license '$(field License)', not Apache-2.0"
[[ "$(field Home-page)" == https://* ]] || fail "pip show gives no home page ('$(field Home-page)')"
summary=$(field Summary)
for word in "flash library" "Intel HEX" "simulated"; do
  [[ "$summary" == *"$word"* ]] || fail "the summary '$summary' does not say '$word'"
done
for c in "License :: OSI Approved :: Apache Software License" "Programming Language :: Python :: 3" \
         "Operating System :: POSIX :: Linux"; do
  grep -qxF "  $c" <<<"$show" || fail "no classifier '$c'"
done
# The license's text itself, as the project has it.
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
copy=$(ls "$site"/vellix-"$version".dist-info/LICENSE* 2>/dev/null | head -n 1)
if [ -z "$copy" ]; then
  fail "the wheel carries no LICENSE"
else
  cmp -s "$copy" "$license" || fail "the wheel's $(basename "$copy") is not the project's LICENSE"
fi

# The tag, read off the file's name (what pip goes by).
tag=${wheel##*-}
tag=${tag%.whl}
libs=("$site"/vellix/_libs/*.so*)
[ -f "${libs[0]}" ] || fail "the wheel carries no libraries"
if [[ "$tag" =~ ^manylinux_2_([0-9]+)_$(uname -m)$ ]]; then
  tag_minor=${BASH_REMATCH[1]}
  for lib in "${libs[@]}"; do
    needs=$(objdump -T "$lib") || { fail "objdump -T $(basename "$lib") failed"; continue; }
    newest=$(grep -oE '\(GLIBC_2\.[0-9]+(\.[0-9]+)?\)' <<<"$needs" | tr -d '()' | sort -V | tail -n 1)
    minor=$(cut -d. -f2 <<<"${newest#GLIBC_}")
    echo "$(basename "$lib"): needs $newest, tag $tag"
    [ -n "$minor" ] && ((minor <= tag_minor)) || fail "$(basename "$lib") needs $newest, newer than the tag's glibc 2.$tag_minor"
    cxx=$(grep -oE '\((GLIBCXX|CXXABI|GCC)_[0-9.]+\)' <<<"$needs" | sort -Vu | tr '\n' ' ')
    [ -z "$cxx" ] || fail "$(basename "$lib") needs the system's C++ runtime ($cxx), which the tag does not state"
  done
else
  fail "the tag '$tag' states no glibc (manylinux_2_N_$(uname -m))"
fi
# What the libraries need is glibc's or travels with them (and its copyright).
for lib in "${libs[@]}"; do
  for dep in $(objdump -p "$lib" | sed -n 's/^ *NEEDED *//p'); do
    [[ "$dep" =~ ^(libc|libm|libdl|libpthread|librt|ld-linux[-a-z0-9_]*)\.so ]] && continue
    [ -f "$site/vellix/_libs/$dep" ] || fail "$(basename "$lib") needs $dep, which the wheel does not carry"
    [[ "$dep" == libvellix* ]] || [ -s "$site/vellix/_libs/licenses/$dep.copyright" ] ||
      fail "the wheel carries $dep without its copyright"
  done
done
echo "wheel metadata: $failures failures"
((failures == 0))
