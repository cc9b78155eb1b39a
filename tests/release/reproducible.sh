#!/usr/bin/env bash
# The release is reproducible: the checkout is cloned into another folder
# (with the working tree's changes, so that what is checked is what is
# being tested), its packages are built there anew, later, without the
# compiler cache (a hit would hide a build folder written into an object),
# as another builder's machine would: another umask and time zone. Both
# SHA256SUMS must be the same. On a difference each package that
# differs is named, with what differs in it (tests/release/package_diff.py).
#   tests/release/reproducible.sh [--packaged]
# --packaged: build/packages was just made by scripts/package.sh from this
# checkout (scripts/test-all.sh); otherwise it is made first.
# JOBS (default: every core) is passed on to scripts/package.sh; KEEP=1
# keeps the second folder, to look into it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${JOBS:-$(nproc)}
python=/usr/bin/python3
name=reproducible

packaged=0
case "${1-}" in
  --packaged) packaged=1 ;;
  "") ;;
  *) echo "usage: $0 [--packaged]" >&2; exit 2 ;;
esac
git -C "$root" rev-parse --verify -q HEAD >/dev/null ||
  { echo "$name: $root is not a git checkout with a commit: the release is dated by its last commit" >&2; exit 2; }

if ((!packaged)); then
  JOBS=$jobs bash scripts/package.sh
fi
[ -f build/packages/SHA256SUMS ] ||
  { echo "$name: no build/packages/SHA256SUMS: run scripts/package.sh first" >&2; exit 2; }

tmp=$(mktemp -d -t vellix-rebuild.XXXXXX)
chmod 0755 "$tmp"
if [ "${KEEP:-0}" = 1 ]; then
  trap 'echo "$name: the second build is kept in $tmp"' EXIT
else
  trap 'rm -rf "$tmp"' EXIT
fi
# Another folder, of another length, than the first build's.
second=$tmp/second-clone
umask 0027
git init -q "$second"
git -C "$second" fetch -q --no-tags "$root" HEAD
git -C "$second" checkout -q --detach FETCH_HEAD
# The working tree's changes on top: changed and new files (not ignored
# ones) copied, deleted ones removed.
(cd "$root" && git ls-files -z --modified --others --exclude-standard) |
  while IFS= read -r -d '' f; do
    if [ -e "$root/$f" ] || [ -L "$root/$f" ]; then
      mkdir -p "$second/$(dirname "$f")"
      cp -a "$root/$f" "$second/$f"
    else
      rm -f "$second/$f"
    fi
  done

echo "$name: building the packages again in another folder, without the compiler cache"
start=$SECONDS
# TZ: UTC+14 (a POSIX zone, which needs no tzdata), a day unlike UTC's.
if ! (cd "$second" && CCACHE_DISABLE=1 TZ=REP-14 JOBS=$jobs bash scripts/package.sh) >"$tmp/second-build.log" 2>&1; then
  tail -n 40 "$tmp/second-build.log" >&2
  echo "$name: the second build failed (above, the end of its log)" >&2
  exit 1
fi
took=$((SECONDS - start))

first_sums=$root/build/packages/SHA256SUMS
second_sums=$second/build/packages/SHA256SUMS
echo "$name: the first build's SHA256SUMS:"
sed 's/^/  /' "$first_sums"
echo "$name: the second build's SHA256SUMS ($took s, with $jobs jobs):"
sed 's/^/  /' "$second_sums"
if cmp -s "$first_sums" "$second_sums"; then
  echo "$name: both builds made the same packages"
  exit 0
fi

echo "$name: the builds differ:"
first_names=$(awk '{print $2}' "$first_sums")
second_names=$(awk '{print $2}' "$second_sums")
while read -r f; do
  if [ -z "$f" ]; then
    continue
  elif ! grep -qxF -- "$f" <<<"$second_names"; then
    echo "  $f: made by the first build only"
  elif ! grep -qxF -- "$f" <<<"$first_names"; then
    echo "  $f: made by the second build only"
  else
    "$python" tests/release/package_diff.py "build/packages/$f" "$second/build/packages/$f" "$root" "$second" || true
  fi
done < <(printf '%s\n%s\n' "$first_names" "$second_names" | LC_ALL=C sort -u)
echo "$name: the packages are not reproducible: fix what differs above (KEEP=1 keeps the second build to compare)" >&2
exit 1
