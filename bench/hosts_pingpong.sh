#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The alpha-beta figures of one link between two hosts made of network
# namespaces on this machine (tests/mpi/hosts/netns_hosts.sh), over
# Open MPI's TCP transport: a ping-pong (bench/hosts_pingpong.c) from
# 8 bytes to 8 MiB, the median half round trip of each size, and a
# least-squares fit t = alpha + bytes * beta over the sizes.
#
#   bench/hosts_pingpong.sh [--rate RATE] [--largest BYTES]
#
#   --rate     link-rate emulation as in bench/hosts_bench.sh: a tc token
#              bucket (tbf) of RATE on both ends of every host's link
#   --largest  largest message (default 8388608)
#
# Root only; everything made is removed on exit. Needs mpicc.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/mpi/hosts/netns_hosts.sh
. "$here/../tests/mpi/hosts/netns_hosts.sh"

rate='' largest=8388608
while [ $# -gt 0 ]; do
  case $1 in
    --rate) rate=$2 ;;
    --largest) largest=$2 ;;
    -h | --help)
      awk 'NR > 2 && /^#/ {sub(/^# ?/, ""); print; next} NR > 2 {exit}' "$0"
      exit 0
      ;;
    *)
      echo "hosts_pingpong.sh: unknown argument '$1' (see --help)" >&2
      exit 2
      ;;
  esac
  shift 2
done
if reason=$(hosts_skip_reason); then
  echo "hosts_pingpong.sh: $reason" >&2
  exit 1
fi
hosts_up_or_exit 2
hosts_shape_links "$rate" "" || exit 1
program=$HOSTS_STATE/hosts_pingpong
mpicc -O2 -o "$program" "$here/hosts_pingpong.c" || exit 1
hosts_mpirun_within 600 -np 2 --map-by ppr:1:node "$program" "$largest" \
  >"$HOSTS_STATE/times" || {
  echo "hosts_pingpong.sh: the ping-pong failed" >&2
  exit 1
}
echo "rate ${rate:-none}: bytes, median half round trip"
awk '{printf "%10d %12.1f us\n", $1, $2 * 1e6}' "$HOSTS_STATE/times"
# alpha: the smallest message; beta: least squares over the messages of
# 64 KiB and more, where the bytes dominate.
awk 'NR == 1 {alpha = $2}
  $1 >= 65536 {n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2}
  END {beta = (n * sxy - sx * sy) / (n * sxx - sx * sx)
    a = (sy - beta * sx) / n
    printf "alpha %.1f us (8 bytes), beta %.3f ns/byte = %.1f MB/s" \
      " (fit from 64 KiB: intercept %.1f us)\n", alpha * 1e6, beta * 1e9,
      1e-6 / beta, a * 1e6}' "$HOSTS_STATE/times"
