# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the scripts: the repository root, package checks, the build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VANTOR_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Installs the Debian packages of the given lists (files of scripts/, one
# package per line) that are missing: ensure_packages packages [packages-test]
# As root through apt-get; as another user, prints the one line to run and stops.
ensure_packages() {
  local missing=() package list
  for list in "$@"; do
    while read -r package; do
      package=${package%%#*}
      package=${package//[[:space:]]/}
      [ -n "$package" ] || continue
      if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
      fi
    done < "$root/scripts/$list"
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  else
    echo "missing Debian packages; run this once, then try again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# Configures and builds one tree: build_tree DIR [cmake options...]
build_tree() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Configures the tree of one preset of CMakePresets.json, quietly.
configure_preset() {
  cmake -S "$root" --preset "$1" >/dev/null
}
