#!/usr/bin/env bash
# The bash completion against the program it completes: it is valid bash,
# offers every command and every option that the program's --help lists
# (read here with awk, apart from the generator), and completes words as a
# user types them.
#   completion_test.sh COMPLETION VELLIX
set -uo pipefail
completion=$1 vellix=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

bash -n "$completion" || fail "$completion is not valid bash"
# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p vellix 2>/dev/null)" = "complete -F _vellix vellix" ] || fail "no completion is registered for vellix"

# complete LINE: what the completion offers for LINE (the cursor at its
# end), one per line, sorted. Words split at blanks and at '=', as bash does.
complete_line() {
  local line=$1
  COMP_WORDS=()
  local rest=$line word
  while [[ $rest =~ ^[[:space:]]*([^[:space:]=]+|=)(.*)$ ]]; do
    word=${BASH_REMATCH[1]} rest=${BASH_REMATCH[2]}
    COMP_WORDS+=("$word")
  done
  [[ $line =~ [[:space:]=]$ && ! $line =~ =$ ]] && COMP_WORDS+=("")
  [[ $line =~ =$ ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  _vellix vellix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

expect() {  # expect LINE WANT...: exactly these, in any order
  local line=$1
  shift
  local got want
  got=$(complete_line "$line")
  want=$( (($#)) && printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "'$line' completes to [${got//$'\n'/ }], not [${want//$'\n'/ }]"
}
expect_has() {  # expect_has LINE WANT...: these among others
  local line=$1
  shift
  local got w
  got=$(complete_line "$line")
  for w in "$@"; do
    grep -qxF -- "$w" <<<"$got" || fail "'$line' does not offer $w (offers [${got//$'\n'/ }])"
  done
}

# What --help lists: the commands, and each one's options with the program's.
help=$("$vellix" --help)
mapfile -t commands < <(awk '/^[A-Za-z].*:$/ {s = $0} s == "Subcommands:" && /^  [a-z]/ {print $1}' <<<"$help")
options_of() {
  awk '/^  -/ {n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i]}'
}
mapfile -t global < <(options_of <<<"$help")
mapfile -t simulation < <("$vellix" --help-simulate | options_of)
((${#simulation[@]} >= 10)) || fail "found only ${#simulation[@]} options in vellix --help-simulate"
global+=("${simulation[@]}")
((${#commands[@]} >= 5)) || fail "found only ${#commands[@]} commands in vellix --help"

expect "vellix " "${commands[@]}"
expect_has "vellix -" "${global[@]}"
for c in "${commands[@]}"; do
  mapfile -t own < <("$vellix" "$c" --help | options_of)
  expect_has "vellix $c -" "${own[@]}" "${global[@]}"
  mapfile -t long < <(printf '%s\n' "${own[@]}" | grep -- '^--')
  expect_has "vellix --simulate $c --" "${long[@]}"
done

# Words as a user types them.
mkdir "$work/dir" && touch "$work/dir/firmware.hex" "$work/dir/fw two.hex" "$work/dir/notes.txt"
cd "$work/dir" || exit 1
expect "vellix fl" flash
expect "vellix --simulate --wait 5 fl" flash          # an option's value is no command
expect "vellix --sim-lo" --sim-log
expect "vellix flash --no-e" --no-erase
expect "vellix flash fi" firmware.hex
expect "vellix flash fw" "fw two.hex"                  # one word, blank and all
expect "vellix --image-out no" notes.txt
expect "vellix --image-out=no" notes.txt
expect "vellix --wait " ""                             # a number: nothing to offer
expect "vellix status " ""
expect_has "vellix --json status --" --help --simulate --json

echo "bash completion: ${#commands[@]} commands, ${#global[@]} options checked, $failures failures"
((failures == 0))
