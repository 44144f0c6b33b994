#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# vantor_mpi across H hosts made of network namespaces on this machine
# (tests/mpi/hosts/netns_hosts.sh), one rank per host: the time of each
# process grid and the bytes each host's link carried, read from the
# bridge's port counters, against one process on the same cores.
#
#   bench/hosts_bench.sh [--build DIR] [--hosts H] [--n N] [--workers W]
#                        [--width E] [--grids "Rx1 1xR ..."] [--rate RATE]
#                        [--delay MS] [--repeat K] [--cpus LIST]
#                        [--mpirun-args "ARGS"]
#
#   --build   folder holding vantor_mpi, vantor_sse, vantor_gen
#             (default build/release)
#   --hosts   hosts, one rank each (default 4)
#   --n       matrix size (default 2048); inputs made once with vantor_gen
#   --grids   VANTOR_GRID values to run (default "Hx1 and the squarest",
#             e.g. "4x1 2x2"); "-" runs without VANTOR_GRID. A vantor_mpi
#             that does not read VANTOR_GRID runs its one layout for each
#   --rate    link-rate emulation: a tc token bucket (tbf) of RATE (tc
#             units: 25mibit, 200mbit) on both ends of every host's link
#   --delay   one-way delay in ms on every host's link (tc netem; the
#             kernel must have sch_netem)
#   --repeat  runs of each grid (default 3); the median time is shown
#   --cpus    cores for the whole run (default: those of this process);
#             with taskset
#   --mpirun-args  further mpirun options, split at spaces
#             (e.g. "--mca fcoll individual"); with
#             "-x VANTOR_MPI_PHASES=1" each run's phase lines are shown
#
# Per grid: the median T, the ratio to one process with H x W workers
# (vantor_micro, whose kernel vantor_mpi runs; vantor_sse without it), and,
# per run, the bytes every host sent and received through its port of the
# bridge (all traffic: MPI's and the daemons'), their mean and maximum per
# rank. Root only (network namespaces); everything is removed on exit.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/mpi/hosts/netns_hosts.sh
. "$here/../tests/mpi/hosts/netns_hosts.sh"

build=build/release hosts=4 n=2048 workers=2 width=128 grids='' rate='' delay=''
repeat=3 cpus='' extra=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 ;;
    --hosts) hosts=$2 ;;
    --n) n=$2 ;;
    --workers) workers=$2 ;;
    --width) width=$2 ;;
    --grids) grids=$2 ;;
    --rate) rate=$2 ;;
    --delay) delay=$2 ;;
    --repeat) repeat=$2 ;;
    --cpus) cpus=$2 ;;
    --mpirun-args) extra=$2 ;;
    -h | --help)
      awk 'NR > 2 && /^#/ {sub(/^# ?/, ""); print; next} NR > 2 {exit}' "$0"
      exit 0
      ;;
    *)
      echo "hosts_bench.sh: unknown argument '$1' (see --help)" >&2
      exit 2
      ;;
  esac
  shift 2
done
if reason=$(hosts_skip_reason); then
  echo "hosts_bench.sh: $reason" >&2
  exit 1
fi
build=$(cd "$build" && pwd) || exit 1
if [ -n "$cpus" ]; then
  exec taskset -c "$cpus" "$0" --build "$build" --hosts "$hosts" --n "$n" \
    --workers "$workers" --width "$width" --grids "$grids" \
    --rate "$rate" --delay "$delay" --repeat "$repeat" --mpirun-args "$extra"
fi
if [ -z "$grids" ]; then
  square=$(hosts_squarest_grid "$hosts")
  grids="${hosts}x1"
  [ "$square" != "1x$hosts" ] && grids="$grids $square"
fi

hosts_up_or_exit "$hosts"
br=$(hosts_bridge_ns)
hosts_shape_links "$rate" "$delay" || {
  [ -n "$delay" ] && echo "hosts_bench.sh: cannot shape the links; --delay" \
    "needs netem here (sch_netem)" >&2
  exit 1
}

data=$HOSTS_STATE/data
mkdir "$data"
"$build/vantor_gen" "$n" --dir "$data" >/dev/null || exit 1

# The bytes through host $1's port: "sent received" by the host.
port_bytes() {
  ip netns exec "$br" sh -c "cat /sys/class/net/p$1/statistics/rx_bytes \
    /sys/class/net/p$1/statistics/tx_bytes" | tr '\n' ' '
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# T of vantor_sse's report (ms) from its standard output in $1.
report_ms() { sed -n 's/^T= *\([0-9.]*\).*/\1/p' "$1"; }

# One process: vantor_micro, whose kernel vantor_mpi runs, else vantor_sse.
single=$build/vantor_micro
[ -x "$single" ] || single=$build/vantor_sse
one=$(for _ in $(seq 1 "$repeat"); do
  (cd "$data" && "$single" "$n" $((hosts * workers)) "$width") \
    >"$HOSTS_STATE/one" || exit 1
  report_ms "$HOSTS_STATE/one"
done | median)
echo "N $n, $hosts hosts x $workers workers, width $width," \
  "rate ${rate:-none}, delay ${delay:-0} ms"
echo "$(basename "$single"), $((hosts * workers)) workers: $one ms"
grep -qa VANTOR_GRID "$build/vantor_mpi" ||
  echo "(this vantor_mpi does not read VANTOR_GRID: every grid is its one layout)"

for grid in $grids; do
  times=
  for run in $(seq 1 "$repeat"); do
    declare -a before
    for i in $(seq 1 "$hosts"); do before[$i]=$(port_bytes "$i"); done
    env_args=()
    [ "$grid" != - ] && env_args=(-x "VANTOR_GRID=$grid")
    # shellcheck disable=SC2086 # $extra: options split at spaces
    hosts_mpirun_within 600 -np "$hosts" --map-by ppr:1:node -wdir "$data" \
      "${env_args[@]}" $extra "$build/vantor_mpi" "$n" "$workers" "$width" \
      >"$HOSTS_STATE/mpi" 2>"$HOSTS_STATE/mpi.err" || {
      echo "grid $grid: vantor_mpi failed: $(head -c 1000 "$HOSTS_STATE/mpi.err")" >&2
      exit 1
    }
    times="$times $(report_ms "$HOSTS_STATE/mpi")"
    line="grid $grid run $run:"
    sum=0 max=0
    for i in $(seq 1 "$hosts"); do
      # shellcheck disable=SC2046 # two numbers, split on purpose
      set -- ${before[$i]} $(port_bytes "$i")
      sent=$(($3 - $1)) received=$(($4 - $2))
      line="$line host $i sent $((sent / 1000)) kB received $((received / 1000)) kB;"
      sum=$((sum + sent + received))
      [ $((sent + received)) -gt $max ] && max=$((sent + received))
    done
    echo "$line mean $((sum / hosts / 1000)) kB, max $((max / 1000)) kB per rank"
    # The ranks' own phase lines, where asked for with
    # --mpirun-args "-x VANTOR_MPI_PHASES=1".
    grep -a '^vantor_mpi: rank [0-9]*: grid ' "$HOSTS_STATE/mpi.err" |
      sort -t' ' -k3,3n | sed 's/^/  /'
  done
  t=$(printf '%s\n' $times | median)
  echo "grid $grid: median T $t ms, $(awk -v t="$t" -v o="$one" \
    'BEGIN {printf "%.2f", t / o}') x one process"
done
