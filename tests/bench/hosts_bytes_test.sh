#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The bytes of a 2 x 2 run across 4 hosts (namespaces of this machine, as in
# tests/mpi/hosts), through bench/hosts_bench.sh: every rank's phase line
# reports the bytes of the documented formula, and its host's port of the
# bridge carried at least those and not much more (TCP/IP headers,
# acknowledgements, the daemons' traffic).
#
#   hosts_bytes_test.sh BUILD_DIR
#
# Exit 77 (skipped) where the hosts cannot be made (not root, no `ip`).
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$1
export HOSTS_PREFIX=vtb$$-
export HOSTS_RECORD
HOSTS_RECORD=$(mktemp "${TMPDIR:-/tmp}/vantor-bytes.XXXXXX") || exit 1
# shellcheck source=../mpi/hosts/netns_hosts.sh
. "$source_dir/tests/mpi/hosts/netns_hosts.sh"
if reason=$(hosts_skip_reason); then
  echo "skipped: $reason"
  rm -f "$HOSTS_RECORD"
  exit 77
fi

n=1024 width=32
out=$(mktemp "${TMPDIR:-/tmp}/vantor-bytes-out.XXXXXX") || exit 1
timeout -k 5 120 "$source_dir/bench/hosts_bench.sh" --build "$build" \
  --hosts 4 --n "$n" --workers 1 --width "$width" --grids 2x2 --repeat 1 \
  --mpirun-args "-x VANTOR_MPI_PHASES=1" >"$out" 2>&1
status=$?
left=$(hosts_leftovers "$HOSTS_PREFIX" "$HOSTS_RECORD")
if [ -n "$left" ]; then
  hosts_sweep "$HOSTS_PREFIX" "$HOSTS_RECORD"
  echo "FAIL: left behind: $left"
  status=1
fi
rm -f "$HOSTS_RECORD"
if [ "$status" != 0 ]; then
  cat "$out"
  rm -f "$out"
  echo "FAIL: hosts_bench.sh ended with status $status"
  exit 1
fi

# Rank (i, j) of a 2 x 2 grid with b = N / E blocks per side and slots of
# 4 E^2 bytes receives (b - b/2) (b/2) of A's and as many of B's blocks,
# and sends as many: 2 N^2 bytes each way.
blocks=$((n / width)) slot=$((4 * width * width))
half=$((blocks / 2))
expected=$((((blocks - half) * half + (blocks - half) * half) * slot))
[ "$expected" = $((2 * n * n)) ] || {
  echo "FAIL: the formula's arithmetic"
  exit 1
}

fail=0
ranks=0
while read -r rank sent received; do
  ranks=$((ranks + 1))
  if [ "$sent" != "$expected" ] || [ "$received" != "$expected" ]; then
    echo "FAIL: rank $rank sent $sent and received $received bytes, formula $expected"
    fail=1
  fi
done < <(sed -n 's/^  vantor_mpi: rank \([0-9]*\): grid 2x2 at .*, sent \([0-9]*\) bytes, received \([0-9]*\) bytes$/\1 \2 \3/p' "$out")
if [ "$ranks" != 4 ]; then
  echo "FAIL: $ranks phase lines of a 2 x 2 grid, not 4"
  fail=1
fi

# The bridge: host I is rank I - 1 (one rank per host, in host order).
counters=$(grep '^grid 2x2 run 1:' "$out")
hosts=0
for i in 1 2 3 4; do
  read -r sent received < <(echo "$counters" |
    sed -n "s/.* host $i sent \([0-9]*\) kB received \([0-9]*\) kB;.*/\1 \2/p")
  [ -n "${sent:-}" ] || continue
  hosts=$((hosts + 1))
  for value in "$sent" "$received"; do
    # kB rounded down; at least the formula, at most 10 % + 200 kB above it.
    if [ $((value * 1000)) -lt $((expected - 1000)) ] ||
      [ $((value * 1000)) -gt $((expected * 11 / 10 + 200000)) ]; then
      echo "FAIL: host $i's port carried $value kB (sent $sent, received $received), formula $expected bytes"
      fail=1
    fi
  done
done
if [ "$hosts" != 4 ]; then
  echo "FAIL: bridge counters of $hosts hosts, not 4"
  fail=1
fi
[ "$fail" = 0 ] || cat "$out"
rm -f "$out"
[ "$fail" = 0 ] && echo "ok: 4 ranks, $expected bytes each way, formula = phase lines <= bridge"
exit "$fail"
