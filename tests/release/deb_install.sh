#!/usr/bin/env bash
# The Debian packages installed into this machine with dpkg -i, used from
# PATH, and purged, after which the machine holds exactly the files and
# packages it held before. Runs only as root, and only where none of the
# packages is installed and none of their files exists (exit code 77,
# skipped, otherwise): it never touches what it did not put there.
#   deb_install.sh PACKAGES VERSION SAMPLE
set -uo pipefail
dir=$1 version=$2 sample=$(realpath "$3")
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing the packages needs root"; exit 77; }
debs=("$dir"/*_"$version"-1_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no packages of $version in $dir"; exit 1; }
packages=()
for deb in "${debs[@]}"; do
  p=$(dpkg-deb -f "$deb" Package)
  packages+=("$p")
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    echo "skipped: $p is installed on this machine already"
    exit 77
  fi
  while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "skipped: $path exists already (not from a package of ours)"
      exit 77
    fi
  done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
done

work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Whatever happens, the packages go again.
purge() { dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; }
trap 'purge; rm -rf "$work"' EXIT

# The files dpkg may touch, and its view of the packages.
snapshot() {
  find /usr /etc /opt /var/lib/dpkg/info /var/lib/dpkg/triggers -xdev -printf '%p %y %m\n' 2>/dev/null | LC_ALL=C sort
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' | LC_ALL=C sort
}
snapshot >"$work/before"

if ! dpkg -i "${debs[@]}" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "dpkg -i failed"
fi
[ "$(command -v vellix)" = /usr/bin/vellix ] || fail "vellix on PATH is '$(command -v vellix)', not /usr/bin/vellix"
got=$(cd "$work" && vellix --version) || fail "vellix --version failed"
[ "$got" = "vellix $version" ] || fail "vellix --version says '$got'"
out=$(cd "$work" && vellix --simulate flash "$sample" 2>&1) || fail "vellix --simulate flash failed: $out"
grep -q "its flash holds exactly the image" <<<"$out" || fail "the simulated flash does not match the image: $out"
[ -f /usr/lib/udev/rules.d/70-vellix.rules ] || fail "the udev rule is not where udev reads packaged rules"
if command -v man >/dev/null; then
  [ "$(man -w vellix 2>/dev/null)" = /usr/share/man/man1/vellix.1.gz ] || fail "man does not find vellix(1)"
fi
if [ -f /usr/share/bash-completion/bash_completion ]; then
  # As an interactive shell loads it: on demand, the first time vellix is completed.
  got=$(bash -c 'source /usr/share/bash-completion/bash_completion; __load_completion vellix; complete -p vellix' 2>&1)
  [ "$got" = "complete -F _vellix vellix" ] || fail "bash-completion does not load the completion: $got"
fi
# Read whole: grep -q ending early would fail the pipe (pipefail) on ldconfig's SIGPIPE.
cache=$(ldconfig -p)
for soname in libvellix.so.0 libvellix-sim.so.0 libvellix-flash.so.1 libvellix-flash-sim.so.1; do
  grep -q "$soname " <<<"$cache" || fail "the dynamic linker's cache has no $soname (the ldconfig trigger)"
done

if ! purge; then
  cat "$work/purge.log"
  fail "dpkg --purge failed"
fi
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  fail "the machine is not as it was before the install"
fi
echo "deb install: ${#packages[@]} packages installed and purged, $failures failures"
((failures == 0))
