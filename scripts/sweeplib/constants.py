# SPDX-License-Identifier: BSD-3-Clause
"""The sweep's fixed figures and names, each defined once; every other
module takes them from here."""

from typing import Tuple

# The program every other is measured against, round by round.
BASELINE = "vantor_blas"
# The chance of any false alarm of a gate over a whole sweep.
ALPHA = 0.05
# The two-sided level of the interval shown beside each paired ratio.
SHOWN = 0.05

# The programs a sweep runs when --programs is not given, and those added
# when the build has them.
DEFAULT_PROGRAMS: Tuple[str, ...] = ("vantor_sse", "vantor_split", "vantor_blas")
OPTIONAL_PROGRAMS: Tuple[str, ...] = ("vantor_micro",)
# The programs --ranks runs: vantor_mpi, and beside it where built its
# baseline, ScaLAPACK's psgemm on the same files and grid.
MPI = "vantor_mpi"
SCALAPACK = "vantor_scalapack"
RANK_PROGRAMS: Tuple[str, ...] = (MPI, SCALAPACK)
# The one-process programs vantor_mpi is set against, in order of
# preference: vantor_micro's kernel is the one vantor_mpi's ranks use.
ONE_PROCESS: Tuple[str, ...] = ("vantor_micro", "vantor_sse")

# The default grid. N 1536 puts the fastest default point (vantor_blas or
# vantor_micro on 2 threads, about 230 GFLOP/s on a Zen 5 core pair) at about
# 30 ms, 300 quanta of the report: three times MIN_QUANTA, so still above it
# on a machine twice as fast; N 1024 put it at 9 ms, under it. The slowest
# point (vantor_split, 1 thread, width 128) takes about 6 s, the whole
# default sweep a few minutes.
DEFAULT_N: Tuple[int, ...] = (1536,)
DEFAULT_THREADS: Tuple[int, ...] = (1, 2)
DEFAULT_BLOCK: Tuple[int, ...] = (16, 32, 64, 128)
# The measured rounds of a sweep when --repeat is not given.
DEFAULT_REPEAT = 5

# The resolution of a program's reported time: T= has one decimal.
QUANTUM_MS = 0.1
# A median below this many quanta (10 ms) is below the resolution: its time
# is rounded by up to half a quantum, so a ratio of two such times may be off
# by more than 1 % from rounding alone. Such points and the ratios built on
# them are marked and never gated on.
MIN_QUANTA = 100

# A point whose thread start-up is above this share of its time is flagged.
STARTUP_SHARE = 0.10

# Verdicts of measured points; ERROR points, and points whose rounds were
# not all run (verdict None), are measured again on --resume.
MEASURED: Tuple[str, ...] = ("PASS", "FAIL")

# Exit statuses.
OK = 0
FAILED = 1      # a point FAIL, ERROR or SLOWER, or a gate that could not judge
REFUSED = 2     # bad options, or a sweep or comparison that cannot be made
WRITE_FAILED = 3
INTERRUPTED = 130
