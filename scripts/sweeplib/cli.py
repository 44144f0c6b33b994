# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep: runs the benchmark programs over a grid of sizes, thread
counts and block widths in interleaved rounds, judges and draws them;
./scripts/sweep compare OLD NEW compares two sweeps.

The steps, one module each, over the records of records.py: plan (every
option, program and input checked before the first run), rounds (the
runs), judge (statistics, flags, the A/B gate) and write (the result
files)."""

import argparse
import os
import shlex
import sys

from . import compare, gbench, judge, machine, plan, rounds, scaling, write
from .plan import Refusal

DEFAULT_N = [256, 512]
DEFAULT_THREADS = [1, 2]
DEFAULT_BLOCK = [16, 32, 64, 128]
DEFAULT_REPEAT = 5

DESCRIPTION = """\
Runs every program of --programs on every N, thread count and block width:
--warmup rounds then --repeat measured rounds, each round running every point
once in a shuffled order, and writes results.csv, results.json,
results-gbench.json, summary.md and four PNG plots (roofline.png among them)
into --out.
  ./scripts/sweep --n 1024 2048 --threads 1 2 4 8 --repeat 5
  ./scripts/sweep --baseline-build ../old/build/release --max-slowdown 5%
  ./scripts/sweep compare OLD NEW [--max-slowdown 5%]
  ./scripts/sweep gbench-shared OLD NEW DIR   (the Google Benchmark exports
      of two sweeps cut to the points both measured, for compare.py)
Exit status: 0 when every point passed its check (and, with --max-slowdown,
no point is slower), 1 when a point failed its check (FAIL), could not be
measured (ERROR) or is slower, 2 for bad options or a sweep that cannot
start, 3 when a result file could not be written (the rounds before are
kept), 130 when interrupted."""


def _integer(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not an integer" % text)


def _positive(text):
    value = _integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s is not 1 or more" % text)
    return value


def _count(text):
    value = _integer(text)
    if value < 0:
        raise argparse.ArgumentTypeError("%s is negative" % text)
    return value


def _shape(text):
    parts = text.split("x")
    if len(parts) != 3 or not all(p.isdigit() and int(p) > 0 for p in parts):
        raise argparse.ArgumentTypeError(
            "'%s' is not ROWSxINNERxCOLS (three positive integers)" % text)
    return tuple(int(p) for p in parts)


def parse_args(argv, root, here=None):
    parser = argparse.ArgumentParser(
        prog="sweep", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="sweep " + project_version(root))
    parser.add_argument("--n", nargs="+", type=_positive, default=DEFAULT_N,
                        metavar="N", help="matrix sizes (default: %(default)s)")
    parser.add_argument("--threads", nargs="+", type=_positive,
                        default=DEFAULT_THREADS, metavar="T",
                        help="thread counts (default: %(default)s)")
    parser.add_argument("--block", nargs="+", type=_positive, default=DEFAULT_BLOCK,
                        metavar="W", help="block widths (default: %(default)s)")
    parser.add_argument("--programs", nargs="+", default=None, metavar="PROGRAM",
                        help="program names in the build, or paths to any "
                             "program with the same command line and report "
                             "(default: %s, and vantor_micro when built)"
                             % " ".join(plan.DEFAULT_PROGRAMS))
    parser.add_argument("--ranks", nargs="+", type=_positive, default=[],
                        metavar="R", help="also run vantor_mpi under mpirun "
                        "with each of these rank counts")
    parser.add_argument("--workers", type=_positive, default=None, metavar="W",
                        help="with --ranks: W workers in all, shared out over "
                        "the ranks (W / R threads a rank, the points' N and "
                        "widths), beside the other programs run with W threads")
    parser.add_argument("--hostfile", default=None, metavar="FILE",
                        help="with --ranks: mpirun's --hostfile FILE")
    parser.add_argument("--mpirun-args", default="", metavar='"OPTIONS"',
                        help="with --ranks: further mpirun options, split "
                        "like a shell line")
    scaling.add_arguments(parser)
    parser.add_argument("--values", choices=["int", "float"], default="int",
                        help="input values made by vantor_gen (default: int)")
    parser.add_argument("--seed", type=_count, default=1,
                        help="seed of the inputs (default: 1)")
    parser.add_argument("--order-seed", type=_count, default=1, metavar="S",
                        help="seed of the shuffled order of each round "
                             "(default: 1)")
    parser.add_argument("--shape", type=_shape, default=None,
                        metavar="ROWSxINNERxCOLS",
                        help="A is ROWS x INNER, B INNER x COLS, for every N "
                             "(default: N x N x N)")
    parser.add_argument("--repeat", type=_positive, default=None, metavar="R",
                        help="measured rounds (default: %d; with "
                        "--baseline-build the fewest at which the gate can "
                        "fire over the grid, at least %d)"
                        % (DEFAULT_REPEAT, DEFAULT_REPEAT))
    parser.add_argument("--warmup", type=_count, default=1, metavar="W",
                        help="rounds before those, not timed (default: 1)")
    parser.add_argument("--pin", metavar="CPULIST",
                        help="run each program (and vantor_peak) under "
                        "taskset -c CPULIST")
    parser.add_argument("--build", default=None, metavar="DIR",
                        help="where the programs are (default: the folder of "
                             "this script when it holds vantor_sse, else the "
                             "first of build/release and build that does)")
    parser.add_argument("--baseline-build", default=None, metavar="DIR",
                        help="a second build (or installed prefix's bin) whose "
                        "programs run in the same rounds; each point is judged "
                        "by its per-round ratio new/old")
    parser.add_argument("--out", default=None, metavar="DIR",
                        help="output folder (default: a new sweep-DATE folder "
                        "in the current folder)")
    parser.add_argument("--cache", default=None, metavar="DIR",
                        help="input cache (default: $XDG_CACHE_HOME/vantor/"
                        "inputs, else ~/.cache/vantor/inputs)")
    parser.add_argument("--resume", action="store_true",
                        help="keep the measured points of DIR/results.json "
                             "(of the same build, values and inputs) and run "
                             "only the others")
    parser.add_argument("--baseline", metavar="OLD",
                        help="compare with an earlier sweep (folder or "
                             "results.json) when done")
    parser.add_argument("--max-slowdown", type=compare.percentage, default=None,
                        metavar="P%", help="with --baseline-build or --baseline: "
                        "exit 1 when a point is slower by more than P%% beyond "
                        "the noise")
    parser.add_argument("--any-machine", action="store_true",
                        help="with --baseline: gate even when the earlier "
                        "sweep ran on another machine")
    parser.add_argument("--blas-own-kernel", action="store_true",
                        help="run vantor_blas with OPENBLAS_CORETYPE and "
                        "OPENBLAS_L2_SIZE unset, so that OpenBLAS runs the "
                        "kernel it picks for this processor (default: the "
                        "environment as it is)")
    parser.add_argument("--timeout", type=_positive, default=600, metavar="S",
                        help="seconds a run, or making one input set, may "
                             "take (default: 600)")
    parser.add_argument("--dpi", type=_positive, default=100,
                        help="resolution of the plots (default: 100)")
    args = parser.parse_args(argv)
    if args.max_slowdown is not None and not (args.baseline or args.baseline_build):
        parser.error("--max-slowdown needs --baseline or --baseline-build")
    for name in ("workers", "hostfile"):
        if getattr(args, name) is not None and not args.ranks:
            parser.error("--%s needs --ranks" % name)
    if args.mpirun_args and not args.ranks:
        parser.error("--mpirun-args needs --ranks")
    try:
        args.mpirun_args = shlex.split(args.mpirun_args)
    except ValueError as e:
        parser.error("--mpirun-args: %s" % e)
    args.n = plan.fold(args.n)
    args.threads = plan.fold(args.threads)
    args.block = plan.fold(args.block)
    args.ranks = plan.fold(args.ranks)
    scaling.check_arguments(parser, args)
    args.root = root
    if here is None:
        here = os.path.dirname(os.path.realpath(sys.argv[0] or "."))
    if args.build is None:
        args.build = plan.default_build(root, here)
    args.build = os.path.abspath(args.build)
    if args.baseline_build is not None:
        args.baseline_build = os.path.abspath(args.baseline_build)
    args.out = os.path.abspath(args.out or plan.new_out_folder(
        os.getcwd(), machine.now().replace(":", "").replace("+0000", "")))
    args.cache = os.path.abspath(args.cache or plan.cache_home())
    if args.hostfile is not None:
        args.hostfile = os.path.abspath(args.hostfile)
    return args


def project_version(root):
    try:
        from . import _version
        return _version.VERSION
    except ImportError:
        pass
    import re
    try:
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            m = re.search(r"project\s*\(\s*vantor\s+VERSION\s+([0-9.]+)", f.read())
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def status(sweep, gate):
    """Names every point that failed its check; the exit status."""
    points = sweep.points()
    for p in points:
        if p.verdict == "FAIL":
            print("sweep: FAIL %s: %s" % (p.label(), p.message), file=sys.stderr)
    failed = sum(1 for p in points if p.verdict == "FAIL")
    errors = sum(1 for p in points if p.verdict == "ERROR")
    print("\n%d points: %d passed, %d FAIL, %d ERROR; results in %s"
          % (len(points), len(points) - failed - errors, failed, errors,
             sweep.args.out))
    return 1 if failed or errors or gate else 0


def report_gate(sweep):
    """One SLOWER line per point of an A/B sweep the gate caught; 1 when
    there is one."""
    for p in sweep.slower:
        print("sweep: SLOWER %s: median %.3f x the old build, the interval at "
              "its Holm level %.3g from %.3f, above the %g%% allowed (p = %.3g)"
              % (p.label().replace(" (new)", ""), p.vs_old_median,
                 p.extra.get("gate_level"), p.extra.get("gate_low") or p.vs_old_low,
                 sweep.args.max_slowdown * 100, p.vs_old_p), file=sys.stderr)
    return 1 if sweep.slower else 0


def main(argv, root):
    if argv[:1] == ["compare"]:
        return compare.main(argv[1:])
    if argv[:1] == ["gbench-shared"]:
        return gbench.main(argv[1:])
    args = parse_args(argv, root)

    def say(line):
        print(line, file=sys.stderr, flush=True)
    try:
        sweep = plan.plan(args, say)
    except Refusal as e:
        say("sweep: %s" % e)
        return 2
    sweep.argv = list(argv)
    sweep.date = machine.now()
    sweep.machine = machine.fingerprint(
        sweep.paths.get(judge.BASELINE),
        machine.blas_environment(args.blas_own_kernel))

    def after_round(s):
        judge.judge(s)
        write.write(s)
    try:
        rounds.run(sweep, say, after_round)
        judge.judge(sweep)
        write.write(sweep)
        text = write.finish(sweep)
    except write.WriteError as e:
        say("sweep: %s; the rounds written before are kept in %s" % (e, args.out))
        return write.WRITE_FAILED
    sys.stdout.write(text)
    gate = report_gate(sweep) if args.max_slowdown is not None else 0
    if args.baseline:
        found = compare.against(args.baseline, os.path.join(args.out, "results.json"),
                                args.max_slowdown, any_machine=args.any_machine)
        if found == 2:
            return 2
        gate = gate or found
    return status(sweep, gate)
