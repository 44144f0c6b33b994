#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A machine with only a C++ compiler and CMake: every optional part is hidden
# from CMake. The configure must say in one line each which parts it skips and
# which Debian package brings them; the build must give vantor_sse and
# vantor_split, and nothing that needs the hidden parts.
#   minimal_build.sh SOURCE WORK GENERATOR CXX
. "$(dirname "$0")/common.sh"
source=$1 work=$2 generator=$3 cxx=$4
fresh_dir "$work"

cmake -S "$source" -B "$work/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configure failed"; }

skipped=$(grep -- '-- Skipped: ' "$work/configure.log" | sed 's/^-- //' | sort)
expected=$(sort <<'LINES'
Skipped: BLAS tools (vantor_gen, vantor_blas); they need libopenblas-dev and pkg-config
Skipped: MPI (vantor_mpi); it needs libopenmpi-dev openmpi-bin
Skipped: tests; they need libgtest-dev
Skipped: benchmarks; they need libbenchmark-dev
Skipped: vantor_scalapack; it needs libscalapack-openmpi-dev (with Open MPI and OpenBLAS)
LINES
)
[ "$skipped" = "$expected" ] || {
  cat "$work/configure.log" >&2
  fail "the skipped parts are reported as"$'\n'"$skipped"$'\n'"instead of"$'\n'"$expected"
}
if grep -qi 'warning\|error' "$work/configure.log"; then
  cat "$work/configure.log" >&2
  fail "the configure warns"
fi

cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "build failed"; }
for program in vantor_sse vantor_split; do
  [ -x "$work/build/$program" ] || fail "$program was not built"
  # Any other argument count prints the usage text and exits 0.
  "$work/build/$program" >/dev/null || fail "$program without arguments exited $?"
done
for program in vantor_gen vantor_blas vantor_mpi vantor_scalapack; do
  [ ! -e "$work/build/$program" ] || fail "$program was built without its library"
done
[ ! -e "$work/build/tests" ] || fail "the tests were configured without GoogleTest"
[ -s "$work/build/vantor-build-info.json" ] || fail "no vantor-build-info.json"
echo "minimal build: vantor_sse and vantor_split built; 5 parts skipped"
