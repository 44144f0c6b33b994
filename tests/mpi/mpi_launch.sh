#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# mpi_launch.sh MPIRUN RANKS PROGRAM [ARGS...]: starts PROGRAM on RANKS ranks
# of this machine, with the options a test run needs here: root allowed when
# running as root, more ranks than cores, no binding (threads inside ranks).
mpirun=$1
ranks=$2
shift 2
root=
[ "$(id -u)" = 0 ] && root=--allow-run-as-root
exec "$mpirun" $root --oversubscribe --bind-to none -np "$ranks" "$@"
