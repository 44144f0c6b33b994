#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""vantor_mpi on one machine against one process with the same total threads.

    bench/mpi_bench.py [--build build/release] [--n 4096] [--block 128]
                       [--threads 8] [--ranks 1 2 4] [--rounds 5]
                       [--cores 3-10] [--dir D] [--baseline vantor_micro]

Makes the inputs with vantor_gen (float values) in D (default: a temporary
folder, removed at the end), then runs, round after round, the baseline
(vantor_micro, whose kernel vantor_mpi uses; or vantor_sse) with
--threads workers and vantor_mpi with R ranks of threads / R workers for each
R, all under `taskset -c CORES`, interleaved so that a change of the machine
hits every configuration alike. Prints each configuration's median T, its
spread (min to max) and the median of its per-round ratio to the baseline's
T. Every run's check must equal the baseline's.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile


def run(command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)}: status {done.returncode}: {done.stderr}")
    check = re.search(r"^Check Result: (.*)$", done.stdout, re.M)
    time = re.search(r"^T= ([0-9.]+)\(ms\)$", done.stdout, re.M)
    if not check or not time:
        sys.exit(f"{' '.join(command)}: no report in {done.stdout!r}")
    return check.group(1), float(time.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--n", type=int, default=4096)
    parser.add_argument("--block", type=int, default=128)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", default="3-10")
    parser.add_argument("--dir")
    parser.add_argument("--baseline", default="vantor_micro",
                        help="the one-process program to compare with")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    folder = args.dir or tempfile.mkdtemp(prefix="vantor-mpi-bench-")
    try:
        n = str(args.n)
        if not os.path.exists(os.path.join(folder, f"c{n}.matrix")):
            subprocess.run([f"{build}/vantor_gen", n, "--values", "float",
                            "--dir", folder], check=True,
                           stdout=subprocess.DEVNULL)
        pin = ["taskset", "-c", args.cores]
        mpirun = ["mpirun"]
        if os.geteuid() == 0:
            mpirun.append("--allow-run-as-root")
        mpirun += ["--oversubscribe", "--bind-to", "none"]
        base_name = args.baseline
        configs = [(base_name, pin + [f"{build}/{base_name}", n,
                                      str(args.threads), str(args.block)])]
        for ranks in args.ranks:
            per_rank = max(1, args.threads // ranks)
            configs.append((f"vantor_mpi {ranks}x{per_rank}",
                            pin + mpirun + ["-np", str(ranks),
                                            f"{build}/vantor_mpi", n,
                                            str(per_rank), str(args.block)]))
        times = {name: [] for name, _ in configs}
        ratios = {name: [] for name, _ in configs}
        for round_index in range(args.rounds):
            base = None
            reference = None
            for name, command in configs:
                check, t = run(command, folder)
                if reference is None:
                    reference, base = check, t
                elif check != reference:
                    sys.exit(f"{name}: check {check}, {base_name} {reference}")
                times[name].append(t)
                ratios[name].append(t / base)
            print(f"round {round_index + 1}: " +
                  ", ".join(f"{name} {times[name][-1]:.1f}" for name, _ in
                            configs), file=sys.stderr)
        print(f"N {n}, block {args.block}, {args.threads} threads in all, "
              f"cores {args.cores}, {args.rounds} rounds; check {reference}")
        print(f"{'configuration':<20} {'median T ms':>12} {'min':>9} "
              f"{'max':>9} {'ratio':>13}")
        for name, _ in configs:
            t = times[name]
            print(f"{name:<20} {statistics.median(t):>12.1f} {min(t):>9.1f} "
                  f"{max(t):>9.1f} {statistics.median(ratios[name]):>13.3f}")
    finally:
        if not args.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
