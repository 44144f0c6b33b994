#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# vantor_mpi against vantor_scalapack (ScaLAPACK's psgemm) across H hosts
# made of network namespaces on this machine (tests/mpi/hosts/netns_hosts.sh),
# one rank per host, the same inputs, grid, width and threads for both, in
# interleaved rounds: each round runs every grid and width, vantor_mpi and
# then vantor_scalapack, back to back.
#
#   bench/scalapack_bench.sh [--build DIR] [--hosts H] [--n N] [--workers W]
#                            [--widths "64 256"] [--grids "1x4 2x2 4x1"]
#                            [--rate RATE] [--delay MS] [--rounds K]
#                            [--cpus LIST]
#
#   --build   folder holding vantor_mpi, vantor_scalapack and vantor_gen
#             (default build/release)
#   --hosts   hosts, one rank each (default 4)
#   --n       matrix size (default 2048); inputs made once with vantor_gen,
#             in a folder every host sees
#   --workers threads a rank: vantor_mpi's workers, the library's BLAS
#             threads (default 2)
#   --widths  each_block_width values: vantor_mpi's width, ScaLAPACK's NB
#   --grids   VANTOR_GRID values (default "1xH Hx1" and the squarest)
#   --rate    a tc token bucket (tbf) of RATE on both ends of every host's
#             veth (tc units: 200mibit is 25 MiB/s)
#   --delay   MS of delay each way on every host's link: the hosts then talk
#             over taps of a vde_switch each, joined to one central switch
#             by a wirefilter (-d MS) each (package vde2), so that a round
#             trip between two hosts crosses four delays; the kernel's netem
#             is not needed. Not with --rate
#   --rounds  interleaved rounds (default 5)
#   --cpus    cores for the whole run, with taskset (default: this
#             process's)
#
# Per grid and width: the median T of each program over the rounds, the
# ratio of the medians vantor_mpi / vantor_scalapack, and the smallest and
# largest ratio of one round's pair. Every run's check line must be within
# the rounding of a float product (vantor_gen's reference); the script stops
# at the first run that fails. Root only (network namespaces); everything is
# removed on exit.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/mpi/hosts/netns_hosts.sh
. "$here/../tests/mpi/hosts/netns_hosts.sh"

build=build/release hosts=4 n=2048 workers=2 widths='64 256' grids='' rate=''
delay='' rounds=5 cpus=''
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 ;;
    --hosts) hosts=$2 ;;
    --n) n=$2 ;;
    --workers) workers=$2 ;;
    --widths) widths=$2 ;;
    --grids) grids=$2 ;;
    --rate) rate=$2 ;;
    --delay) delay=$2 ;;
    --rounds) rounds=$2 ;;
    --cpus) cpus=$2 ;;
    -h | --help)
      awk 'NR > 2 && /^#/ {sub(/^# ?/, ""); print; next} NR > 2 {exit}' "$0"
      exit 0
      ;;
    *)
      echo "scalapack_bench.sh: unknown argument '$1' (see --help)" >&2
      exit 2
      ;;
  esac
  shift 2
done
if reason=$(hosts_skip_reason); then
  echo "scalapack_bench.sh: $reason" >&2
  exit 1
fi
if [ -n "$delay" ] && [ -n "$rate" ]; then
  echo "scalapack_bench.sh: --delay and --rate together are not supported" >&2
  exit 2
fi
if [ -n "$delay" ] && ! command -v vde_switch >/dev/null; then
  echo "scalapack_bench.sh: --delay needs vde_switch and wirefilter (vde2)" >&2
  exit 1
fi
build=$(cd "$build" && pwd) || exit 1
for program in vantor_mpi vantor_scalapack vantor_gen; do
  [ -x "$build/$program" ] || {
    echo "scalapack_bench.sh: $build/$program is not built" >&2
    exit 1
  }
done
if [ -n "$cpus" ]; then
  exec taskset -c "$cpus" "$0" --build "$build" --hosts "$hosts" --n "$n" \
    --workers "$workers" --widths "$widths" --grids "$grids" \
    --rate "$rate" --delay "$delay" --rounds "$rounds"
fi
if [ -z "$grids" ]; then
  square=$(hosts_squarest_grid "$hosts")
  grids="1x$hosts ${hosts}x1"
  [ "$square" != "1x$hosts" ] && grids="1x$hosts $square ${hosts}x1"
fi

hosts_up_or_exit "$hosts"
hosts_shape_links "$rate" "" || exit 1
if [ -n "$delay" ]; then
  # A switch with a tap in each host, and a wirefilter from each host's
  # switch to the central one; all of them run inside host namespaces, so
  # that hosts_down ends them.
  host_run 1 vde_switch -s "$HOSTS_STATE/center" -daemon \
    -p "$HOSTS_STATE/center.pid" || exit 1
  for i in $(seq 1 "$hosts"); do
    host_run "$i" vde_switch -s "$HOSTS_STATE/sw$i" -tap vtap0 -daemon \
      -p "$HOSTS_STATE/sw$i.pid" || exit 1
    host_run "$i" ip addr add "10.78.0.$i/24" dev vtap0 || exit 1
    host_run "$i" ip link set vtap0 up || exit 1
    host_run "$i" wirefilter -v "$HOSTS_STATE/sw$i:$HOSTS_STATE/center" \
      -d "$delay" --daemon --pidfile "$HOSTS_STATE/wf$i.pid" || exit 1
  done
  HOSTS_IF=vtap0
  sleep 1
fi

data=$HOSTS_STATE/data
mkdir "$data"
"$build/vantor_gen" "$n" --dir "$data" >/dev/null || exit 1

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# One run of $1 on grid $2, width $3: prints its T (ms).
run_one() {
  local program=$1 grid=$2 width=$3 out
  out=$HOSTS_STATE/run
  hosts_mpirun_within 900 -np "$hosts" --map-by ppr:1:node -wdir "$data" \
    -x "VANTOR_GRID=$grid" "$build/$program" "$n" "$workers" "$width" \
    >"$out" 2>"$out.err" || {
    echo "grid $grid width $width: $program failed: $(head -c 1000 "$out.err")" >&2
    return 1
  }
  # vantor_gen's reference is the product in double: a float product is
  # within a few units of its last place, summed over N^2 elements.
  awk -v n="$n" '/^Check Result:/ {c = $3} /^T=/ {t = $2; sub(/\(ms\)/, "", t)}
    END {if (c == "" || t == "" || c > n * n * 1e-3) exit 1; print t}' "$out" || {
    echo "grid $grid width $width: $program: $(cat "$out")" >&2
    return 1
  }
}

echo "N $n, $hosts hosts x $workers workers, grids $grids, widths $widths," \
  "rate ${rate:-none}, delay ${delay:-0} ms, $rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
results=$HOSTS_STATE/results
: >"$results"
for round in $(seq 1 "$rounds"); do
  for grid in $grids; do
    for width in $widths; do
      m=$(run_one vantor_mpi "$grid" "$width") || exit 1
      s=$(run_one vantor_scalapack "$grid" "$width") || exit 1
      echo "$grid $width $round $m $s" >>"$results"
    done
  done
done
printf '%-6s %6s %14s %20s %12s %17s\n' grid width "vantor_mpi ms" \
  "vantor_scalapack ms" ratio "round ratios"
for grid in $grids; do
  for width in $widths; do
    m=$(awk -v g="$grid" -v w="$width" '$1 == g && $2 == w {print $4}' "$results" | median)
    s=$(awk -v g="$grid" -v w="$width" '$1 == g && $2 == w {print $5}' "$results" | median)
    spread=$(awk -v g="$grid" -v w="$width" '$1 == g && $2 == w {print $4 / $5}' "$results" |
      sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}')
    printf '%-6s %6s %14s %20s %12s %17s\n' "$grid" "$width" "$m" "$s" \
      "$(awk -v m="$m" -v s="$s" 'BEGIN {printf "%.2f", m / s}')" "$spread"
  done
done
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
