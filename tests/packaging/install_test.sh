#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# cmake --install into a fresh prefix: the installed layout, and the installed
# programs working on their own, away from the build tree.
#   install_test.sh BUILD WORK VERSION CONFIG
. "$(dirname "$0")/common.sh"
build=$1 work=$2 version=$3 config=${4:-}
fresh_dir "$work"
prefix=$work/prefix

cmake --install "$build" ${config:+--config "$config"} --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

for file in bin/vantor_sse bin/vantor_split bin/vantor_sweep; do
  [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
for file in lib/vantor/sweeplib/__init__.py lib/vantor/sweeplib/cli.py \
            share/doc/vantor/README.md share/doc/vantor/copyright \
            share/doc/vantor/changelog.gz share/vantor/build-info.json \
            share/man/man1/vantor_sse.1.gz share/man/man1/vantor_sweep.1.gz; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
ls "$prefix"/share/doc/vantor/docs/*.png >/dev/null 2>&1 || fail "no plot is installed"
[ -f "$prefix/share/doc/vantor/docs/building.md" ] || fail "the docs pages are not installed"
installed_version=$(cd "$prefix/lib/vantor" &&
  python3 -c 'from sweeplib._version import VERSION; print(VERSION)') ||
  fail "sweeplib/_version.py does not load"
[ "$installed_version" = "$version" ] ||
  fail "sweeplib/_version.py holds $installed_version, not $version"
# Every program target of the build is installed.
for program in vantor_sse vantor_split vantor_micro vantor_blas vantor_gen \
               vantor_peak vantor_stream vantor_mpi; do
  if [ -x "$build/$program" ] && [ ! -x "$prefix/bin/$program" ]; then
    fail "$program is built but not installed"
  fi
done

# The build record, as the build wrote it.
record=$build/vantor-build-info.json
[ -f "$record" ] || record=$build/$config/vantor-build-info.json
cmp -s "$prefix/share/vantor/build-info.json" "$record" ||
  fail "share/vantor/build-info.json is not the build's vantor-build-info.json"
# Every installed program has its man page; the block programs share one.
for program in "$prefix"/bin/vantor_*; do
  page=$prefix/share/man/man1/$(basename "$program").1.gz
  [ -e "$page" ] || fail "$(basename "$program") has no man page"
  gzip -t "$page" || fail "$page is not gzip"
done
for program in vantor_split vantor_micro vantor_blas vantor_mpi; do
  page=$prefix/share/man/man1/$program.1.gz
  [ ! -e "$page" ] || [ "$(readlink "$page")" = vantor_sse.1.gz ] ||
    fail "$program.1.gz is not a link to vantor_sse.1.gz"
done

# The installed programs run with the build tree out of sight: no run path
# into it, no library left behind.
for program in "$prefix"/bin/vantor_*; do
  [ "$program" = "$prefix/bin/vantor_sweep" ] && continue
  if readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program keeps a run path into the build tree"
  fi
  ! ldd "$program" | grep -q 'not found' || fail "$program misses a library"
done
if [ -x "$prefix/bin/vantor_gen" ]; then
  run_on_tiny_inputs "$prefix/bin/vantor_gen" "$work/inputs" \
    "$prefix/bin/vantor_sse" "$prefix/bin/vantor_split"
else
  "$prefix/bin/vantor_sse" >/dev/null || fail "installed vantor_sse exited $?"
fi
echo "install: layout complete; the installed programs run"
