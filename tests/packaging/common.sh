# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the build, install and package tests.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh, empty folder: fresh_dir DIR
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# Writes tiny int inputs with GEN into DIR and runs each PROGRAM there on
# them; each must print Check Result: 0.0 and exit 0.
#   run_on_tiny_inputs GEN DIR PROGRAM...
run_on_tiny_inputs() {
  local gen=$1 dir=$2 program out
  shift 2
  mkdir -p "$dir"
  "$gen" 16 --dir "$dir" || fail "$gen 16 --dir $dir exited $?"
  for program in "$@"; do
    out=$(cd "$dir" && "$program" 16 2 8) || fail "$program 16 2 8 exited $?"
    case $out in
      "Check Result: 0.0"$'\n'"T= "*"(ms)") ;;
      *) fail "$program 16 2 8 printed: $out" ;;
    esac
  done
}
