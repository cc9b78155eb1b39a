#!/usr/bin/env bash
# Installs what the project needs from Debian's packages. Idempotent: packages
# already present are left alone, and apt is not touched when nothing is missing.
#   setup.sh main   what the main job (build and run the flasher) needs
#   setup.sh all    everything: tests, benchmarks, sanitizers
set -euo pipefail

profile=${1:-all}

main_pkgs=(cmake g++ ninja-build make)
all_pkgs=("${main_pkgs[@]}" ccache googletest libgtest-dev libgmock-dev
          libbenchmark-dev python3)

case "$profile" in
  main) want=("${main_pkgs[@]}") ;;
  all)  want=("${all_pkgs[@]}") ;;
  *) echo "usage: $0 main|all" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
