#!/usr/bin/env bash
# The wheel installed into a throwaway virtual environment, without the
# sources or the build tree: the package loads the libraries it carries and
# flashes the sample into the simulated one (python_wheel.py checks it).
#   python_wheel.sh PACKAGES VERSION SAMPLE
set -uo pipefail
dir=$1 version=$2 sample=$(realpath "$3")
python=/usr/bin/python3
here=$(cd "$(dirname "$0")" && pwd)
wheels=("$dir"/vellix-"$version"-py3-none-*.whl)
[ -f "${wheels[0]}" ] || { echo "FAIL: no wheel of $version in $dir"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv --without-pip "$work/venv" || exit 1
"$python" -m pip --python "$work/venv/bin/python" install --quiet --no-index --no-deps "${wheels[0]}" || {
  echo "FAIL: pip cannot install ${wheels[0]}"
  exit 1
}
cd "$work" && "$work/venv/bin/python" -I "$here/python_wheel.py" "$sample"
