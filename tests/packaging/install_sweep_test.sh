#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The installed sweep finds its modules and the installed programs by itself
# (no --build) and measures a tiny point with the installed vantor_sse.
#   install_sweep_test.sh BUILD WORK CONFIG
. "$(dirname "$0")/common.sh"
build=$1 work=$2 config=${3:-}
fresh_dir "$work"
prefix=$work/prefix
cmake --install "$build" ${config:+--config "$config"} --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# From an unrelated folder, so nothing is found relative to it.
mkdir "$work/elsewhere"
(cd "$work/elsewhere" &&
  PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/vantor_sweep" --n 16 --threads 1 \
    --block 8 --repeat 1 --warmup 0 --programs vantor_sse \
    --cache "$work/inputs" --out "$work/out") </dev/null >"$work/sweep.log" 2>&1 ||
  { cat "$work/sweep.log" >&2; fail "the installed sweep exited non-zero"; }
grep -q '^vantor_sse,.*PASS' "$work/out/results.csv" ||
  { cat "$work/out/results.csv" >&2; fail "no passing vantor_sse point"; }
"$prefix/bin/vantor_sweep" --version | grep -qx "sweep [0-9.]*" ||
  fail "vantor_sweep --version does not print its version"
echo "install: the installed sweep runs"
