#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The hardening flags leave the products alone: a scratch tree configured
# with VANTOR_HARDEN=OFF builds product_digest, whose digests must equal
# those of this (hardened) tree's, bit for bit; the two binaries must differ
# in what the flags do (bound at start, or not).
#   unhardened_test.sh SOURCE WORK GENERATOR CXX HARDENED_DIGEST
. "$(dirname "$0")/common.sh"
source=$1 work=$2 generator=$3 cxx=$4 hardened=$5
fresh_dir "$work"
cmake -S "$source" -B "$work/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DVANTOR_HARDEN=OFF \
  -DVANTOR_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configure failed"; }
cmake --build "$work/build" --target product_digest -j 2 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; fail "build failed"; }
plain=$work/build/tests/products/product_digest
now() { readelf -dW "$1" | grep -qE 'BIND_NOW|FLAGS_1.*NOW'; }
now "$hardened" || fail "$hardened is not linked with -z now"
! now "$plain" || fail "the VANTOR_HARDEN=OFF tree links with -z now too"
cmake -DTUNED="$hardened" -DBASELINE="$plain" \
  -P "$source/tests/products/compare_digests.cmake" ||
  fail "the hardened products differ from the unhardened ones"
