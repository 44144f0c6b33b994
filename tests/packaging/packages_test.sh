#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian package lists of scripts/: what building and running need
# (packages) and what the tests add (packages-test). No package in both,
# every one known to apt, the demo asking for the first list only and the
# test script for both, and the hint to a user who is not root naming
# apt-get update as well as the missing packages.
#   packages_test.sh SOURCE WORK
. "$(dirname "$0")/common.sh"
source=$1 work=$2
fresh_dir "$work"
names() { sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$1"; }
run=$source/scripts/packages test=$source/scripts/packages-test
[ -f "$run" ] && [ -f "$test" ] || fail "scripts/packages or scripts/packages-test is missing"
both=$(comm -12 <(names "$run" | sort) <(names "$test" | sort))
[ -z "$both" ] || fail "in both lists: $both"
for package in cmake g++ libopenblas-dev python3-numpy python3-matplotlib python3-scipy; do
  names "$run" | grep -qxF "$package" || fail "scripts/packages lacks $package"
done
for package in libgtest-dev valgrind lintian; do
  ! names "$run" | grep -qxF "$package" ||
    fail "scripts/packages holds $package, which only the tests need"
done
# One look-up for all: apt-cache policy prints "NAME:" for each package apt
# knows and nothing for the others.
if command -v apt-cache >/dev/null; then
  known=$(apt-cache policy $(names "$run") $(names "$test") 2>/dev/null |
    sed -n 's/^\([^ ].*\):$/\1/p')
  for package in $(names "$run") $(names "$test"); do
    grep -qxF "$package" <<<"$known" || fail "apt knows no package $package"
  done
fi
grep -qx 'ensure_packages packages' "$source/scripts/demo" ||
  fail "scripts/demo does not ask for scripts/packages alone"
grep -qx 'ensure_packages packages packages-test' "$source/scripts/test" ||
  fail "scripts/test does not ask for both lists"

# The hint, from a copy of common.sh whose list names a missing package, in
# a folder of its own that user nobody can read even when the checkout sits
# in a folder only its owner may enter.
hint_dir=$(mktemp -d /tmp/vantor-hint.XXXXXX) || fail "no temporary folder"
trap 'rm -rf "$hint_dir"' EXIT
mkdir -p "$hint_dir/scripts"
cp "$source/scripts/common.sh" "$hint_dir/scripts/"
printf '%s\n' '# a list' vantor-no-such-package > "$hint_dir/scripts/missing"
chmod -R a+rX "$hint_dir"
hint='. "$1/scripts/common.sh"; ensure_packages missing; echo "went on"'
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || { echo "SKIP: no setpriv"; exit 77; }
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups \
        bash -c "$hint" hint "$hint_dir" 2>&1) && fail "ensure_packages went on: $out"
else
  out=$(bash -c "$hint" hint "$hint_dir" 2>&1) && fail "ensure_packages went on: $out"
fi
grep -qxF '  sudo apt-get update && sudo apt-get install -y vantor-no-such-package' <<<"$out" ||
  fail "the hint is not one apt-get update && apt-get install line: $out"
! grep -q 'went on' <<<"$out" || fail "ensure_packages did not stop"
echo "packages: two lists, the demo's alone; the hint names apt-get update"
