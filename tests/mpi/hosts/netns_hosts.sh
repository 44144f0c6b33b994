# SPDX-License-Identifier: BSD-3-Clause
# shellcheck shell=bash
# Hosts as Linux namespaces on this machine, for the tests and benchmarks of
# runs across hosts. Sourced by bash scripts (hosts_test.sh,
# tests/bench/hosts_bytes_test.sh, bench/hosts_bench.sh,
# bench/hosts_pingpong.sh, bench/scalapack_bench.sh).
#
#   hosts_up H          makes hosts 1..H: each a network namespace with its
#                       own UTS (host name vhostI) and mount namespace, held
#                       by one keeper process, with one veth (vnet0,
#                       10.77.0.I/24) whose peer sits in a bridge inside a
#                       namespace of its own. No address outside these
#                       namespaces, no default route: nothing leaves them.
#   hosts_up_or_exit H  hosts_up H, or "SCRIPT: cannot make H hosts" on
#                       standard error and exit 1 (for the benchmarks).
#   host_run I CMD...   runs CMD inside host I's namespaces.
#   hosts_mpirun ARGS   mpirun started on host 1 with a launch agent that
#                       enters the other hosts' namespaces in place of ssh.
#   hosts_mpirun_within S ARGS
#                       hosts_mpirun ARGS in a child bounded by S seconds
#                       (then SIGTERM to all it started, SIGKILL 5 s later);
#                       the status of `timeout` (124: cut off).
#   hosts_shape_links RATE DELAY [BURST LATENCY]
#                       both ends of every host's link with DELAY ms each
#                       way (tc netem; empty: none) and a token bucket of
#                       RATE (tc tbf, tc units such as 4mbit; empty: none) of
#                       BURST (default 64kb) and LATENCY (default 5s).
#   hosts_squarest_grid H
#                       PRxPC, the squarest grid of H ranks (PR the largest
#                       divisor of H with PR^2 <= H), as vantor_mpi takes it.
#   hosts_down          kills every process inside the hosts' namespaces and
#                       removes the namespaces and the state folder. Set as
#                       the EXIT/INT/TERM trap by hosts_up.
#
# Names: every namespace starts with $HOSTS_PREFIX (default "vtr<pid>-"), so
# runs in parallel never meet, and hosts_leftovers lists what a run left.
# The state folder ($HOSTS_STATE) holds each host's keeper pid, the hostfile
# and the launch agent. With HOSTS_RECORD set, the inode of every network
# namespace made is appended to that file, for hosts_leftovers.

HOSTS_PREFIX=${HOSTS_PREFIX:-vtr$$-}
HOSTS_RECORD=${HOSTS_RECORD:-}
HOSTS_IF=vnet0
HOSTS_NET=10.77.0
HOSTS_STATE=
HOSTS_COUNT=0
HOSTS_TCP_RETRIES2=${HOSTS_TCP_RETRIES2:-5}

hosts_skip_reason() {
  if [ "$(id -u)" != 0 ]; then
    echo "needs root for network namespaces"
    return 0
  fi
  for tool in ip unshare nsenter timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "needs '$tool' (iproute2, util-linux, coreutils)"
      return 0
    fi
  done
  if ! ip netns list >/dev/null 2>&1; then
    echo "'ip netns' does not work here"
    return 0
  fi
  return 1
}

# The bridge namespace's name; host I's is ${HOSTS_PREFIX}hI.
hosts_bridge_ns() { echo "${HOSTS_PREFIX}br"; }
host_ns() { echo "${HOSTS_PREFIX}h$1"; }
host_addr() { echo "$HOSTS_NET.$1"; }
host_pid() { cat "$HOSTS_STATE/h$1.pid"; }

host_run() {
  local i=$1
  shift
  nsenter -t "$(host_pid "$i")" --net --uts --mount -- "$@"
}

hosts_up() {
  local count=$1 i br uts_check
  HOSTS_COUNT=$count
  HOSTS_STATE=$(mktemp -d "${TMPDIR:-/tmp}/vantor-hosts.XXXXXX") || return 1
  echo "$HOSTS_PREFIX" >"$HOSTS_STATE/prefix"
  trap 'hosts_down' EXIT
  trap 'hosts_down; exit 130' INT
  trap 'hosts_down; exit 143' TERM
  br=$(hosts_bridge_ns)
  ip netns add "$br" || return 1
  ip -n "$br" link add br0 type bridge || return 1
  ip -n "$br" link set br0 up || return 1
  ip -n "$br" link set lo up
  for i in $(seq 1 "$count"); do
    ip netns add "$(host_ns "$i")" || return 1
    [ -n "$HOSTS_RECORD" ] &&
      stat -L -c %i "/run/netns/$(host_ns "$i")" >>"$HOSTS_RECORD"
    ip -n "$br" link add "p$i" type veth peer name "$HOSTS_IF" \
      netns "$(host_ns "$i")" || return 1
    ip -n "$br" link set "p$i" master br0 || return 1
    ip -n "$br" link set "p$i" up || return 1
    ip -n "$(host_ns "$i")" link set lo up
    ip -n "$(host_ns "$i")" addr add "$(host_addr "$i")/24" dev "$HOSTS_IF" ||
      return 1
    ip -n "$(host_ns "$i")" link set "$HOSTS_IF" up || return 1
    # What an admin sets on cluster nodes: TCP gives up on a peer that
    # stopped acknowledging after seconds, not a quarter of an hour, so that
    # mpirun learns of a lost host in time (docs/many-machines.md).
    ip netns exec "$(host_ns "$i")" sh -c \
      "echo $HOSTS_TCP_RETRIES2 >/proc/sys/net/ipv4/tcp_retries2" || return 1
    # The keeper: a UTS and mount namespace of the host's own, inside its
    # network namespace; every later command enters all three through it.
    # The host name is set only in a UTS namespace of the keeper's own.
    uts_check='[ "$(readlink /proc/self/ns/uts)" != "'"$(readlink /proc/self/ns/uts)"'" ]'
    # Started from a subshell, so that this shell reports nothing when the
    # keeper is killed.
    (
      ip netns exec "$(host_ns "$i")" unshare --uts --mount \
        --propagation private sh -c "$uts_check && hostname vhost$i; exec sleep 86400" \
        </dev/null >/dev/null 2>&1 &
      echo $! >"$HOSTS_STATE/h$i.pid"
    )
  done
  # The keepers are ready once they carry their host names.
  for i in $(seq 1 "$count"); do
    local tries=0
    until [ "$(nsenter -t "$(host_pid "$i")" --uts hostname 2>/dev/null)" = "vhost$i" ]; do
      tries=$((tries + 1))
      [ $tries -gt 100 ] && return 1
      sleep 0.05
    done
    echo "$(host_addr "$i") slots=8" >>"$HOSTS_STATE/hostfile"
  done
  hosts_write_agent
}

hosts_up_or_exit() {
  hosts_up "$1" && return 0
  echo "$(basename "$0"): cannot make $1 hosts" >&2
  exit 1
}

# The launch agent: `agent [options] HOST COMMAND...` as mpirun calls ssh;
# it runs COMMAND with sh inside HOST's namespaces.
hosts_write_agent() {
  cat >"$HOSTS_STATE/agent" <<END
#!/bin/sh
# Launch agent in place of ssh: enters the namespaces of the host named.
while [ \$# -gt 0 ]; do
  case \$1 in
    -*) shift ;;
    *) break ;;
  esac
done
host=\$1
shift
i=\${host##*.}
pid=\$(cat "$HOSTS_STATE/h\$i.pid") || exit 255
exec nsenter -t "\$pid" --net --uts --mount -- /bin/sh -c "\$*"
END
  chmod 755 "$HOSTS_STATE/agent"
}

# mpirun ARGS on host 1 across the first N hosts (N from -np's hostfile use
# is up to the caller; the hostfile lists every host once, one slot each
# used by --map-by ppr:1:node).
hosts_mpirun() {
  local root=
  [ "$(id -u)" = 0 ] && root=--allow-run-as-root
  host_run 1 mpirun $root --hostfile "$HOSTS_STATE/hostfile" \
    --mca plm_rsh_agent "$HOSTS_STATE/agent" \
    --mca plm_rsh_no_tree_spawn 1 \
    --mca btl tcp,self --mca btl_tcp_if_include "$HOSTS_IF" \
    --mca oob_tcp_if_include "$HOSTS_IF" \
    --bind-to none "$@"
}

hosts_mpirun_within() {
  local bound=$1
  shift
  timeout -k 5 "$bound" bash -c "$(declare -f host_run host_pid hosts_mpirun)
    HOSTS_STATE='$HOSTS_STATE' HOSTS_IF='$HOSTS_IF'
    hosts_mpirun \"\$@\"" hosts_mpirun "$@"
}

hosts_shape_links() {
  local rate=$1 delay=$2 burst=${3:-64kb} latency=${4:-5s} i ns dev
  for i in $(seq 1 "$HOSTS_COUNT"); do
    # The bridge's port, then the host's own end.
    for ns in "$(hosts_bridge_ns)" "$(host_ns "$i")"; do
      dev=$HOSTS_IF
      [ "$ns" = "$(hosts_bridge_ns)" ] && dev=p$i
      if [ -n "$delay" ]; then
        ip netns exec "$ns" tc qdisc replace dev "$dev" root handle 1: netem \
          delay "${delay}ms" || return 1
        [ -z "$rate" ] || ip netns exec "$ns" tc qdisc replace dev "$dev" \
          parent 1: handle 2: tbf rate "$rate" burst "$burst" \
          latency "$latency" || return 1
      elif [ -n "$rate" ]; then
        ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$rate" \
          burst "$burst" latency "$latency" || return 1
      fi
    done
  done
}

hosts_squarest_grid() {
  local ranks=$1 rows=1 p
  for ((p = 1; p * p <= ranks; ++p)); do
    [ $((ranks % p)) = 0 ] && rows=$p
  done
  echo "${rows}x$((ranks / rows))"
}

hosts_down() {
  trap - EXIT INT TERM
  local i ns pids br
  br=$(hosts_bridge_ns)
  for i in $(seq 1 "$HOSTS_COUNT"); do
    ns=$(host_ns "$i")
    [ -e "/run/netns/$ns" ] || continue
    # Everything inside the host: the keeper, daemons, ranks. Twice, for
    # what a dying parent started meanwhile.
    for _ in 1 2; do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    done
  done
  for i in $(seq 1 "$HOSTS_COUNT"); do
    ns=$(host_ns "$i")
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
  done
  [ -e "/run/netns/$br" ] && ip netns del "$br"
  [ -n "$HOSTS_STATE" ] && rm -rf "$HOSTS_STATE"
  HOSTS_COUNT=0
  return 0
}

# What a run with this prefix and record left: one line per namespace still
# named, and per process still inside a recorded network namespace.
hosts_leftovers() {
  local prefix=$1 record=$2 ns link p
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case $ns in "$prefix"*) echo "namespace $ns" ;; esac
  done
  [ -s "$record" ] || return 0
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/ns/net" 2>/dev/null) || continue
    if grep -qx "${link//[^0-9]/}" "$record"; then
      echo "process ${p#/proc/} ($(cat "$p/comm" 2>/dev/null))"
    fi
  done
}

# Removes what hosts_leftovers lists: the processes, then the namespaces.
hosts_sweep() {
  local prefix=$1 record=$2 ns p link
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/ns/net" 2>/dev/null) || continue
    [ -s "$record" ] && grep -qx "${link//[^0-9]/}" "$record" &&
      kill -9 "${p#/proc/}" 2>/dev/null
  done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case $ns in
      "$prefix"*)
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
        ip netns del "$ns"
        ;;
    esac
  done
}
