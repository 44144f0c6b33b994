#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""vantor_mpi on one machine against one process with the same total threads.

    bench/mpi_bench.py [--build build/release] [--n 4096] [--block 128]
                       [--threads 8] [--ranks 1 2 4] [--rounds 5]
                       [--cores 3-10] [--dir D] [--baseline vantor_micro]
                       [--out OUT]

A mode of ./scripts/sweep: the baseline (vantor_micro, whose kernel
vantor_mpi uses; or vantor_sse) with --threads workers, and vantor_mpi with
R ranks of threads / R workers for each R (--workers), on float inputs made
by vantor_gen (cached in D), all under taskset -c CORES, in shuffled rounds
so that a change of the machine hits every configuration alike. The
summary's "vantor_mpi against one process" table gives each rank count's
median T and its per-round ratio to the baseline's T; a check that differs
from the baseline's is flagged.
"""
import argparse
import os
import sys


def sweep_command(args, sweep):
    cmd = [sys.executable, sweep, "--build", args.build, "--programs", args.baseline,
           "--n", str(args.n), "--block", str(args.block), "--threads",
           str(args.threads), "--ranks"] + [str(r) for r in args.ranks] + [
           "--workers", str(args.threads), "--repeat", str(args.rounds),
           "--warmup", "0", "--values", "float", "--pin", args.cores]
    if args.dir:
        cmd += ["--cache", args.dir]
    if args.out:
        cmd += ["--out", args.out]
    return cmd


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--n", type=int, default=4096)
    parser.add_argument("--block", type=int, default=128)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="3-10")
    parser.add_argument("--dir", help="the input cache (default: the sweep's)")
    parser.add_argument("--out", help="the sweep's output folder")
    parser.add_argument("--baseline", default="vantor_micro",
                        help="the one-process program to compare with")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    sweep = os.path.join(os.path.dirname(here), "scripts", "sweep")
    cmd = sweep_command(args, sweep)
    os.execv(cmd[0], cmd)


if __name__ == "__main__":
    main()
