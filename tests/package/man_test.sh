#!/usr/bin/env bash
# The man page against the program: groff renders it without a warning, and
# it names every command and every option that the program's --help and
# each command's --help list.
#   man_test.sh PAGE.gz VELLIX
set -uo pipefail
page=$1 vellix=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
# As text, with plain hyphens (groff prints \- as U+2212 in UTF-8).
text=$(zcat "$page" | groff -man -Tascii -P-cbou -rLL=200n 2>/dev/null)
grep -q "^NAME" <<<"$text" || fail "the page has no NAME section"
grep -q "^vellix - " < <(sed -n '/^NAME/{n;s/^ *//;p}' <<<"$text") || fail "its NAME line is not 'vellix - ...'"

help=$("$vellix" --help)
mapfile -t commands < <(awk '/^[A-Za-z].*:$/ {s = $0} s == "Subcommands:" && /^  [a-z]/ {print $1}' <<<"$help")
((${#commands[@]} >= 5)) || fail "found only ${#commands[@]} commands in vellix --help"
options_of() {
  awk '/^  -/ {n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i]}'
}
checked=0
for c in "" "${commands[@]}"; do
  [ -n "$c" ] && { grep -qE "^ +vellix $c( |$)" <<<"$text" || fail "no heading for the command $c"; }
  # shellcheck disable=SC2086
  while read -r option; do
    checked=$((checked + 1))
    grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<<"$text" || fail "the page does not name $option${c:+ (of $c)}"
  done < <("$vellix" $c --help | options_of)
done
# The simulated device's options, from their own help.
while read -r option; do
  checked=$((checked + 1))
  grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<<"$text" || fail "the page does not name $option (of --help-simulate)"
done < <("$vellix" --help-simulate | options_of)
grep -q "^EXAMPLES" <<<"$text" || fail "the page has no EXAMPLES section"
grep -qE "^ +vellix flash " < <(sed -n '/^EXAMPLES/,/^[A-Z]/p' <<<"$text") || fail "its EXAMPLES show no flash"
echo "man page: ${#commands[@]} commands, $checked options checked, $failures failures"
((failures == 0))
