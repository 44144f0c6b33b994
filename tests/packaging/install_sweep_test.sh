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
  PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/vantor_sweep" --n 256 --threads 1 \
    --block 8 --repeat 1 --warmup 0 --programs vantor_sse \
    --cache "$work/inputs" --out "$work/out") </dev/null >"$work/sweep.log" 2>&1 ||
  { cat "$work/sweep.log" >&2; fail "the installed sweep exited non-zero"; }
grep -q '^vantor_sse,.*PASS' "$work/out/results.csv" ||
  { cat "$work/out/results.csv" >&2; fail "no passing vantor_sse point"; }
"$prefix/bin/vantor_sweep" --version | grep -qx "vantor_sweep [0-9.]*" ||
  fail "vantor_sweep --version does not print its name and version"
# The installed help shows the installed command, never the checkout's.
help=$("$prefix/bin/vantor_sweep" --help)
grep -q "^usage: vantor_sweep " <<<"$help" || fail "vantor_sweep --help: no usage line of vantor_sweep"
grep -q "^  vantor_sweep compare OLD NEW" <<<"$help" ||
  fail "vantor_sweep --help does not show the installed command in its examples"
! grep -q "scripts/sweep" <<<"$help" || fail "vantor_sweep --help shows ./scripts/sweep"
# A bad option is one line naming the program.
bad=$("$prefix/bin/vantor_sweep" --bogus 2>&1 >/dev/null) && fail "a bad option was accepted"
[ "$(wc -l <<<"$bad")" -eq 1 ] && grep -q "^vantor_sweep: unrecognized arguments: --bogus" <<<"$bad" ||
  fail "a bad option is not one line naming vantor_sweep: $bad"
echo "install: the installed sweep runs"
