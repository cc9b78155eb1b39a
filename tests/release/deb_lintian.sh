#!/usr/bin/env bash
# lintian on the Debian packages: no error, and no warning but those that a
# package made outside Debian's archive cannot avoid:
#   initial-upload-closes-no-bugs  the first changelog entry of a package new
#                                  to Debian closes its ITP bug; these packages
#                                  are not uploaded to Debian, so there is none
#   deb_lintian.sh PACKAGES
set -uo pipefail
dir=$1
allowed=(initial-upload-closes-no-bugs)
debs=("$dir"/*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no .deb in $dir"; exit 1; }
out=$(lintian --display-info --display-experimental --pedantic --tag-display-limit 0 "${debs[@]}" 2>&1)
rc=$?
echo "$out"
failures=0
if grep -q "^E: " <<<"$out" || ((rc != 0)); then
  echo "FAIL: lintian found errors (exit code $rc)"
  failures=1
fi
while read -r tag; do
  [[ " ${allowed[*]} " == *" $tag "* ]] || { echo "FAIL: lintian warns: $tag"; failures=$((failures + 1)); }
done < <(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$out" | sort -u)
echo "lintian: ${#debs[@]} packages, $(grep -c '^E: ' <<<"$out") errors, $(grep -c '^W: ' <<<"$out") warnings, $failures failures"
((failures == 0))
