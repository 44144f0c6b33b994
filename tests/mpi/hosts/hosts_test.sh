#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# vantor_mpi across hosts made of network namespaces on this machine
# (netns_hosts.sh): one test case per call.
#
#   hosts_test.sh BUILD_DIR CASE
#
# BUILD_DIR holds vantor_mpi, vantor_sse and vantor_gen. Exit 0 passed,
# 1 failed, 77 skipped (the reason on standard output).
#
# Every case runs in a child bounded by `timeout` (HOSTS_CASE_LIMIT seconds,
# SIGTERM, which the child's trap turns into removing its hosts); afterwards
# this script looks for any namespace or process the child left and fails the
# case if there is one, removing it.
#
# Cases:
#   bits-H       the check line of vantor_mpi on H hosts (1..4) equals
#                vantor_sse's, at a width that divides N and one that does
#                not; inputs in one folder every host sees
#   copies       a copy of the inputs on each host (a bind mount in the
#                host's own mount namespace), with `--mca sharedfp
#                individual`: the same check line, and nothing but the
#                inputs left in any copy
#   copies-romio the same with ROMIO (`--mca io romio321`)
#   kill-rank    a rank killed on one host ends the job, nothing left running
#   signal       SIGTERM to mpirun ends the job, nothing left running
#   cleanup      a case cut off by its time bound leaves nothing behind
# Cases that need a vantor_mpi with the process grid (VANTOR_GRID) or with the
# progress bound (VANTOR_MPI_TIMEOUT); skipped while the built program does not
# read that setting:
#   grid-PRxPC   the check line on 4 hosts for grid PR x PC
#   lost-host    one host's link down for good, bound 5 s: status 7 within
#                the bound + 25 s, one line naming the lost rank and how long
#                ago it was heard from, nothing left on the others;
#                HOSTS_LOST_RUNS=5 repeats it (each time on new hosts)
#   lost-host-30 the same with the default bound of 30 s, 3 times (TCP gives
#                up on the lost host before the bound runs out)
#   lost-host-ring  grid 1 x 4, host 3 lost (rank 2), bound 5 s: rank 0 then
#                waits for rank 3, alive but waiting for rank 2 itself; the
#                line must name rank 2
#   slow-2x2     no fault, 2 x 2 on links of 4 Mbit/s with a bound of 5 s,
#                panels of 2.4 MB: completes with vantor_sse's check line
#   thin-2x2     no fault, 2 x 2 on links of 1.5 Mbit/s with the default
#                bound, panels of 4 MiB: the same
#   link-flap    a link down for 3 s and back: the run completes, same check
#   copies-defaults  the copies case with Open MPI's default MPI-IO settings
#   differ       copies that differ in one element: refused with status 3
# HOSTS_FORCE_PENDING=1 runs these whatever the program reads, to see how a
# program without the settings fails them.
set -u

build=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_hosts.sh
. "$here/netns_hosts.sh"

mpi=$build/vantor_mpi
sse=$build/vantor_sse
gen=$build/vantor_gen
N=96
limit=${HOSTS_CASE_LIMIT:-90}

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

# The settings a case needs from the program; skipped while it lacks them.
needs_setting() {
  [ "${HOSTS_FORCE_PENDING:-}" = 1 ] && return 0
  grep -qa "$1" "$mpi" ||
    skip "the built vantor_mpi does not read $1 yet"
}

# --- helpers run inside the child ------------------------------------------

# Inputs for N into folder $1 (float values: a check result that is not 0).
make_inputs() {
  "$gen" "$N" --values float --seed 19 --dir "$1" >/dev/null ||
    fail "vantor_gen failed"
}

# vantor_sse's check line for N, workers $1, width $2, in folder $3.
reference_line() {
  (cd "$3" && timeout 60 "$sse" "$N" "$1" "$2") | grep '^Check Result' ||
    fail "vantor_sse $N $1 $2 gave no check line"
}

# mpirun on the first $1 hosts, one rank each, in folder $2, bounded by $3
# seconds; the rest is passed to mpirun. Output in $HOSTS_STATE/out, err.
run_job() {
  local hosts=$1 dir=$2 bound=$3
  shift 3
  hosts_mpirun_within "$bound" -np "$hosts" --map-by ppr:1:node -wdir "$dir" \
    "$@" >"$HOSTS_STATE/out" 2>"$HOSTS_STATE/err"
}

# The same in the background: $JOB is the pid of its `timeout`.
start_job() {
  run_job "$@" &
  JOB=$!
}

# Pids of the processes named $2 inside host $1.
host_pids_named() {
  local p
  for p in $(ip netns pids "$(host_ns "$1")" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && echo "$p"
  done
}

# Waits up to $1 seconds for a vantor_mpi rank on each of hosts 1..$2.
wait_for_ranks() {
  local deadline=$((SECONDS + $1)) i all
  while [ $SECONDS -lt $deadline ]; do
    all=1
    for i in $(seq 1 "$2"); do
      [ -n "$(host_pids_named "$i" vantor_mpi)" ] || all=0
    done
    [ $all = 1 ] && return 0
    sleep 0.1
  done
  return 1
}

# Fails if the background job has already ended: the fault would come after
# the run and test nothing.
job_still_runs() {
  kill -0 "$JOB" 2>/dev/null && [ -z "$(check_line_of_job)" ] ||
    fail "the run ended before the fault; it needs slower links"
}

# Fails if a rank or daemon still runs on hosts 1..$1.
expect_nothing_running() {
  local i name
  for i in $(seq 1 "$1"); do
    for name in vantor_mpi orted mpirun; do
      [ -z "$(host_pids_named "$i" $name)" ] ||
        fail "$name still runs on host $i"
    done
  done
}

# Slows every host's link to $1 (tc rate) in both directions, so that a run
# lasts long enough to be interrupted.
slow_links() { hosts_shape_links "$1" "" 16kb 2s; }

# The program's own lines in the job's standard error.
program_lines() { grep '^vantor_mpi:' "$HOSTS_STATE/err"; }

check_line_of_job() {
  grep '^Check Result' "$HOSTS_STATE/out"
}

expect_same_check() {
  local want=$1 what=$2 got
  got=$(check_line_of_job)
  [ "$got" = "$want" ] ||
    fail "$what: '$got' where vantor_sse printed '$want' ($(head -c 2000 "$HOSTS_STATE/err"))"
}

# Gives each of hosts 1..$1 its own copy of the inputs in $2 at folder $3
# (a bind mount in the host's own mount namespace).
bind_copies() {
  local hosts=$1 src=$2 at=$3 i
  mkdir -p "$at"
  for i in $(seq 1 "$hosts"); do
    mkdir -p "$HOSTS_STATE/copy$i"
    cp "$src"/*.matrix "$HOSTS_STATE/copy$i/" || return 1
    host_run "$i" mount --bind "$HOSTS_STATE/copy$i" "$at" || return 1
  done
}

# --- the cases --------------------------------------------------------------

# One rank on each of hosts 1..$1, each under its own host name.
expect_one_rank_per_host() {
  local want got
  run_job "$1" / 30 hostname || fail "mpirun hostname: status $? ($(head -c 2000 "$HOSTS_STATE/err"))"
  want=$(for i in $(seq 1 "$1"); do echo "vhost$i"; done)
  got=$(sort "$HOSTS_STATE/out")
  [ "$got" = "$want" ] || fail "the ranks ran on '$got', not on '$want'"
}

case_bits() {
  local hosts=$1 width want
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  expect_one_rank_per_host "$hosts"
  mkdir "$HOSTS_STATE/data"
  make_inputs "$HOSTS_STATE/data"
  for width in 32 40; do  # 32 divides N, 40 does not
    want=$(reference_line 2 "$width" "$HOSTS_STATE/data")
    run_job "$hosts" "$HOSTS_STATE/data" 60 "$mpi" "$N" 2 "$width" ||
      fail "$hosts hosts, width $width: status $? ($(head -c 2000 "$HOSTS_STATE/err"))"
    expect_same_check "$want" "$hosts hosts, width $width"
  done
}

# A copy on each host, with the MPI-IO settings in "$@" (none: the defaults).
case_copies() {
  local hosts=3 want i
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  make_inputs "$HOSTS_STATE/data"
  want=$(reference_line 2 40 "$HOSTS_STATE/data")
  bind_copies "$hosts" "$HOSTS_STATE/data" "$HOSTS_STATE/node" ||
    fail "cannot give the hosts their copies"
  run_job "$hosts" "$HOSTS_STATE/node" 60 "$@" "$mpi" "$N" 2 40 ||
    fail "status $? ($(head -c 2000 "$HOSTS_STATE/err"))"
  expect_same_check "$want" "a copy on each host"
  for i in $(seq 1 "$hosts"); do
    for f in "$HOSTS_STATE/copy$i"/* "$HOSTS_STATE/copy$i"/.[!.]*; do
      [ -e "$f" ] || continue
      case $f in *.matrix) ;; *) fail "host $i's copy holds $f beside the inputs" ;; esac
    done
  done
  [ -z "$(ls -A "$HOSTS_STATE/node")" ] ||
    fail "the folder under the copies was written: $(ls -A "$HOSTS_STATE/node")"
}

# A run long enough to interrupt: N 512 over links of 4 Mbit/s, bounded by
# JOB_BOUND seconds (default 60).
start_slow_job() {
  local hosts=$1
  shift
  slow_links 4mbit || fail "cannot set the link rate"
  start_job "$hosts" "$HOSTS_STATE/data" "${JOB_BOUND:-60}" "$@" "$mpi" 512 1 64
  wait_for_ranks 30 "$hosts" || fail "the ranks did not start ($(cat "$HOSTS_STATE/err"))"
}

case_kill_rank() {
  local hosts=3 victim begin status
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  N=512 make_inputs "$HOSTS_STATE/data"
  start_slow_job "$hosts"
  sleep 1
  victim=$(host_pids_named 3 vantor_mpi)
  [ -n "$victim" ] || fail "no rank on host 3"
  begin=$SECONDS
  kill -9 $victim
  wait "$JOB"
  status=$?
  [ $status != 124 ] || fail "the job did not end after a rank was killed"
  [ $status != 0 ] || fail "the job ended with status 0 after a rank was killed"
  [ $((SECONDS - begin)) -le 20 ] || fail "the job took $((SECONDS - begin)) s to end"
  sleep 1
  expect_nothing_running "$hosts"
}

case_signal() {
  local hosts=3 runner begin status
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  N=512 make_inputs "$HOSTS_STATE/data"
  start_slow_job "$hosts"
  sleep 1
  runner=$(host_pids_named 1 mpirun)
  [ -n "$runner" ] || fail "no mpirun on host 1"
  begin=$SECONDS
  kill -TERM $runner
  wait "$JOB"
  status=$?
  [ $status != 124 ] || fail "the job did not end after SIGTERM to mpirun"
  [ $status != 0 ] || fail "the job ended with status 0 after SIGTERM"
  [ $((SECONDS - begin)) -le 20 ] || fail "the job took $((SECONDS - begin)) s to end"
  sleep 1
  expect_nothing_running "$hosts"
}

# Cut off by the time bound in the middle of a job.
case_cleanup() {
  hosts_up 2 || fail "cannot make 2 hosts"
  host_run 2 sleep 300 &
  sleep 300
}

case_grid() {
  local grid=$1 want
  needs_setting VANTOR_GRID
  hosts_up 4 || fail "cannot make 4 hosts"
  mkdir "$HOSTS_STATE/data"
  make_inputs "$HOSTS_STATE/data"
  for width in 32 40; do
    want=$(reference_line 2 "$width" "$HOSTS_STATE/data")
    VANTOR_GRID=$grid run_job 4 "$HOSTS_STATE/data" 60 -x VANTOR_GRID \
      "$mpi" "$N" 2 "$width" ||
      fail "grid $grid, width $width: status $? ($(head -c 2000 "$HOSTS_STATE/err"))"
    expect_same_check "$want" "grid $grid, width $width"
  done
}

# HOSTS_LOST_RUNS times (default 1; $2 when unset), each on hosts of its
# own, with a bound of $1 seconds.
case_lost_host() {
  needs_setting VANTOR_MPI_TIMEOUT
  for _ in $(seq 1 "${HOSTS_LOST_RUNS:-$2}"); do
    lost_host_once "$1" "${3:-}" "${4:-}"
    hosts_down
  done
}

# No fault on slow links: 2 x 2 at N $2, width 128, 2 workers a host, links
# of $1, the bound $3 (empty: the default); the run completes with
# vantor_sse's check line. Under a bound that counted whole panels, not their
# chunks, these runs ended with status 7.
case_slow_grid() {
  local rate=$1 want bound_args=()
  needs_setting VANTOR_MPI_TIMEOUT
  N=$2
  hosts_up 4 || fail "cannot make 4 hosts"
  mkdir "$HOSTS_STATE/data"
  make_inputs "$HOSTS_STATE/data"
  want=$(reference_line 2 128 "$HOSTS_STATE/data")
  slow_links "$rate" || fail "cannot set the link rate"
  [ -n "$3" ] && bound_args=(-x "VANTOR_MPI_TIMEOUT=$3")
  VANTOR_GRID=2x2 run_job 4 "$HOSTS_STATE/data" 200 -x VANTOR_GRID \
    "${bound_args[@]}" "$mpi" "$N" 2 128 ||
    fail "$rate links, bound ${3:-30}: status $? ($(head -c 2000 "$HOSTS_STATE/err"))"
  expect_same_check "$want" "2x2 on $rate links"
}

# Seconds since $1 (a `date +%s.%N`), to a tenth.
seconds_since() { echo "$(date +%s.%N) $1" | awk '{printf "%.1f", $1 - $2}'; }

# Waits until bridge port $1 has carried more than $2 bytes both ways
# together, for at most $3 seconds.
wait_for_port_bytes() {
  local port=$1 least=$2 tries=$(($3 * 10)) stats rx tx
  stats=/sys/class/net/$port/statistics
  while [ $tries -gt 0 ]; do
    rx=$(ip netns exec "$(hosts_bridge_ns)" cat "$stats/rx_bytes" 2>/dev/null || echo 0)
    tx=$(ip netns exec "$(hosts_bridge_ns)" cat "$stats/tx_bytes" 2>/dev/null || echo 0)
    [ $((rx + tx)) -gt "$least" ] && return 0
    kill -0 "$JOB" 2>/dev/null || return 1
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# Bound $1 s; host $2 lost (default 4: rank 3); grid $3 (default the
# squarest).
lost_host_once() {
  local hosts=4 bound=$1 lost=${2:-4} begin status lines elapsed line_at=
  local rank=$((${2:-4} - 1)) grid_args=() i
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  N=512 make_inputs "$HOSTS_STATE/data"
  [ -n "${3:-}" ] && grid_args=(-x "VANTOR_GRID=$3")
  VANTOR_MPI_TIMEOUT=$bound JOB_BOUND=$((bound + 40)) start_slow_job "$hosts" \
    -x VANTOR_MPI_TIMEOUT "${grid_args[@]}"
  # The link goes down once the panels flow (more than the start-up's few
  # kilobytes through host 4's port), so that the ranks are in the bounded
  # part of the run however slowly a loaded machine brought them there.
  wait_for_port_bytes "p$lost" 262144 60 || fail "no panel traffic through host $lost's port"
  job_still_runs
  begin=$(date +%s.%N)
  ip -n "$(hosts_bridge_ns)" link set "p$lost" down || fail "cannot take the link down"
  while kill -0 "$JOB" 2>/dev/null; do
    [ -z "$line_at" ] && [ -n "$(program_lines)" ] && line_at=$(seconds_since "$begin")
    sleep 0.1
  done
  wait "$JOB"
  status=$?
  elapsed=$(seconds_since "$begin")
  echo "lost host: status $status, the line after ${line_at:-?} s, the end after $elapsed s"
  [ $status = 7 ] || fail "status $status, not 7, $elapsed s after the link went down ($(head -c 2000 "$HOSTS_STATE/err"))"
  # The documented end: the bound and 2.5 s for the line, then at most 20 s
  # for mpirun to give up on the lost host's daemon (tcp_retries2 5).
  awk -v e="$elapsed" -v b="$((bound + 25))" 'BEGIN { exit !(e <= b) }' ||
    fail "the job took $elapsed s to end with a bound of $bound s"
  lines=$(program_lines)
  [ "$(printf '%s\n' "$lines" | grep -c .)" = 1 ] ||
    fail "not one line from the program: '$lines'"
  printf '%s\n' "$lines" |
    grep -Eq "^vantor_mpi: rank [0-9]+: lost contact with rank $rank: (no progress for $bound s|the connection failed) waiting for .*; last heard from [0-9]+\.[0-9] s ago$" ||
    fail "the line does not say a rank lost contact with rank $rank: '$lines'"
  # Heard from last about when the link went down (and not before the run).
  printf '%s\n' "$lines" | sed 's/.* last heard from \([0-9.]*\) s ago$/\1/' |
    awk -v e="$elapsed" '{ exit !($1 <= e + 1) }' ||
    fail "the line's last heard from is later than the link went down: '$lines'"
  sleep 1
  for i in $(seq 1 "$hosts"); do
    [ "$i" = "$lost" ] && continue
    for name in vantor_mpi orted mpirun; do
      [ -z "$(host_pids_named "$i" $name)" ] ||
        fail "$name still runs on host $i"
    done
  done
  # The rank cut off with the lost host ends itself too, after the bound and
  # its own grace (its line reaches nobody); its daemon is Open MPI's.
  local tries=0
  while [ -n "$(host_pids_named "$lost" vantor_mpi)" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || fail "the rank on the lost host still runs"
    sleep 0.1
  done
}

case_link_flap() {
  local hosts=4 want
  needs_setting VANTOR_MPI_TIMEOUT
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  N=512 make_inputs "$HOSTS_STATE/data"
  want=$(N=512 reference_line 1 64 "$HOSTS_STATE/data")
  VANTOR_MPI_TIMEOUT=30 start_slow_job "$hosts" -x VANTOR_MPI_TIMEOUT
  sleep 1
  job_still_runs
  ip -n "$(hosts_bridge_ns)" link set p3 down || fail "cannot take the link down"
  sleep 3
  ip -n "$(hosts_bridge_ns)" link set p3 up || fail "cannot bring the link up"
  wait "$JOB" || fail "status $? after the link came back ($(head -c 2000 "$HOSTS_STATE/err"))"
  expect_same_check "$want" "a link down for 3 s"
}

case_differ() {
  local hosts=3 status lines
  needs_setting VANTOR_MPI_TIMEOUT
  hosts_up "$hosts" || fail "cannot make $hosts hosts"
  mkdir "$HOSTS_STATE/data"
  make_inputs "$HOSTS_STATE/data"
  bind_copies "$hosts" "$HOSTS_STATE/data" "$HOSTS_STATE/node" ||
    fail "cannot give the hosts their copies"
  # One element of host 2's B, the last one, made different.
  printf '\x00\x00\x80\x3f' |
    dd of="$HOSTS_STATE/copy2/b$N.matrix" bs=1 conv=notrunc \
      seek=$((8 + 4 * N * N - 4)) status=none
  run_job "$hosts" "$HOSTS_STATE/node" 60 "$mpi" "$N" 2 40
  status=$?
  [ $status = 3 ] || fail "status $status, not 3, with differing copies ($(head -c 2000 "$HOSTS_STATE/err"))"
  lines=$(program_lines)
  [ "$(printf '%s\n' "$lines" | grep -c .)" = 1 ] ||
    fail "not one line from the program: '$lines'"
  grep -q '^Check Result' "$HOSTS_STATE/out" &&
    fail "a check line was printed from differing copies"
  return 0
}

run_case() {
  case $case_name in
    bits-[1-4]) case_bits "${case_name#bits-}" ;;
    copies) case_copies --mca sharedfp individual ;;
    copies-romio) case_copies --mca io romio321 ;;
    copies-defaults)
      needs_setting VANTOR_MPI_TIMEOUT
      case_copies
      ;;
    kill-rank) case_kill_rank ;;
    signal) case_signal ;;
    cleanup) case_cleanup ;;
    grid-*x*) case_grid "${case_name#grid-}" ;;
    lost-host) case_lost_host 5 1 ;;
    lost-host-30) case_lost_host 30 3 ;;
    lost-host-ring) case_lost_host 5 1 3 1x4 ;;
    slow-2x2) case_slow_grid 4mbit 1536 5 ;;
    thin-2x2) case_slow_grid 1.5mbit 2047 "" ;;
    link-flap) case_link_flap ;;
    differ) case_differ ;;
    *) fail "no case '$case_name'" ;;
  esac
}

# --- the parent: skip, bound, look for leftovers -----------------------------

if [ "${HOSTS_CHILD:-}" = 1 ]; then
  run_case
  exit 0
fi

reason=$(hosts_skip_reason) && skip "$reason"
for program in "$mpi" "$sse" "$gen"; do
  [ -x "$program" ] || skip "$program is not built"
done
command -v mpirun >/dev/null || skip "needs mpirun (openmpi-bin)"

prefix="vtr$$-"
record=$(mktemp "${TMPDIR:-/tmp}/vantor-hosts-record.XXXXXX")
[ "$case_name" = cleanup ] && limit=8
# Each lost-host run takes at most its job's bound (the bound + 40 s) and its
# hosts; the slow runs their job's bound of 200 s (thin-2x2 took 98 s).
[ "$case_name" = lost-host ] && limit=$((60 * ${HOSTS_LOST_RUNS:-1} + 30))
[ "$case_name" = lost-host-ring ] && limit=$((60 * ${HOSTS_LOST_RUNS:-1} + 30))
[ "$case_name" = lost-host-30 ] && limit=$((85 * ${HOSTS_LOST_RUNS:-3} + 30))
case $case_name in slow-2x2 | thin-2x2) limit=240 ;; esac
HOSTS_CHILD=1 HOSTS_PREFIX=$prefix HOSTS_RECORD=$record \
  timeout -s TERM -k 10 "$limit" "$0" "$build" "$case_name"
status=$?
left=$(hosts_leftovers "$prefix" "$record")
if [ -n "$left" ]; then
  hosts_sweep "$prefix" "$record"
  rm -f "$record"
  echo "FAIL: left behind:"
  echo "$left"
  exit 1
fi
rm -f "$record"
if [ "$case_name" = cleanup ]; then
  # The child was cut off by its bound, and that is the case.
  [ $status = 124 ] || { echo "FAIL: status $status, not cut off"; exit 1; }
  exit 0
fi
if [ $status = 124 ]; then
  echo "FAIL: case $case_name took more than $limit s"
  exit 1
fi
exit $status
