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
import signal
import sys
from typing import Any, List, NoReturn, Optional, Sequence, Tuple

from . import (compare, constants, gbench, glance, judge, machine, naming, plan, rounds,
               runner, scaling, write)
from .constants import DEFAULT_BLOCK, DEFAULT_N, DEFAULT_REPEAT, DEFAULT_THREADS  # noqa: F401
from .options import Options
from .plan import Refusal
from .records import Sweep

DESCRIPTION = """\
Runs every program of --programs on every N, thread count and block width:
--warmup rounds then --repeat measured rounds, each round running every point
once in a shuffled order, and writes results.csv, results.json,
results-gbench.json, summary.md and four PNG plots (roofline.png among them)
into --out. On a terminal it ends with a short verdict and the path of
summary.md; on a pipe it prints one line per finished round too.
  {cmd} --n 1024 2048 --threads 1 2 4 8 --repeat 5
  {cmd} --baseline-build ../old/build/release --max-slowdown 5%
  {cmd} compare OLD NEW [--max-slowdown 5%]
  {cmd} gbench-shared OLD NEW DIR   (the Google Benchmark exports
      of two sweeps cut to the points both measured, for compare.py)
  {cmd} history --commits A..B   (every commit against one
      reference build in the same rounds, into history.sqlite)
  {cmd} publish --db history.sqlite --html DIR
  {cmd} bisect --good A --bad B --max-slowdown 5%
A point whose median is under {quanta} quanta of the report's {quantum} ms
({floor:g} ms) is marked below the resolution and never gated on.
Exit status: 0 when every point passed its check (and, with --max-slowdown,
the gate judged and found no point slower), 1 when a point failed its check
(FAIL), could not be measured (ERROR) or is slower, or when the gate could
not judge, 2 for bad options or a sweep that cannot start (another sweep
writing to --out among them), 3 when a result file could not be written (the
rounds before are kept), 130 when interrupted (SIGINT or SIGTERM)."""


class _Parser(argparse.ArgumentParser):
    """A bad option is one line: what is wrong, and where the help is."""

    def error(self, message: str) -> NoReturn:
        self.exit(constants.REFUSED, "%s: %s (%s --help)\n"
                  % (self.prog, message, self.prog))


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not an integer" % text)


def _positive(text: str) -> int:
    value = _integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s is not 1 or more" % text)
    return value


def _count(text: str) -> int:
    value = _integer(text)
    if value < 0:
        raise argparse.ArgumentTypeError("%s is negative" % text)
    return value


def _shape(text: str) -> Tuple[int, int, int]:
    parts = text.split("x")
    if len(parts) != 3 or not all(p.isdigit() and int(p) > 0 for p in parts):
        raise argparse.ArgumentTypeError(
            "'%s' is not ROWSxINNERxCOLS (three positive integers)" % text)
    rows, inner, cols = (int(p) for p in parts)
    return rows, inner, cols


def parse_args(argv: Sequence[str], root: str, here: Optional[str] = None) -> Options:
    """The options of a command line, checked; exits 2 with one line on a
    bad one."""
    parser = _Parser(
        prog=naming.NAME, description=DESCRIPTION.format(
            cmd=naming.COMMAND, quanta=constants.MIN_QUANTA,
            quantum=constants.QUANTUM_MS,
            floor=constants.MIN_QUANTA * constants.QUANTUM_MS),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="%s %s" % (naming.NAME, project_version(root)))
    parser.add_argument("--n", nargs="+", type=_positive, default=list(DEFAULT_N),
                        metavar="N", help="matrix sizes (default: %(default)s)")
    parser.add_argument("--threads", nargs="+", type=_positive,
                        default=list(DEFAULT_THREADS), metavar="T",
                        help="thread counts (default: %(default)s)")
    parser.add_argument("--block", nargs="+", type=_positive, default=list(DEFAULT_BLOCK),
                        metavar="W", help="block widths (default: %(default)s)")
    parser.add_argument("--programs", nargs="+", default=None, metavar="PROGRAM",
                        help="program names in the build, or paths to any "
                             "program with the same command line and report "
                             "(default: %s, and vantor_micro when built)"
                             % " ".join(constants.DEFAULT_PROGRAMS))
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
    ns = parser.parse_args(argv)
    if ns.max_slowdown is not None and not (ns.baseline or ns.baseline_build):
        parser.error("--max-slowdown needs --baseline or --baseline-build")
    for name in ("workers", "hostfile"):
        if getattr(ns, name) is not None and not ns.ranks:
            parser.error("--%s needs --ranks" % name)
    if ns.mpirun_args and not ns.ranks:
        parser.error("--mpirun-args needs --ranks")
    try:
        mpirun_args = shlex.split(ns.mpirun_args)
    except ValueError as e:
        parser.error("--mpirun-args: %s" % e)
    base_n = plan.fold(ns.n)
    ranks = plan.fold(ns.ranks)
    n = scaling.check_arguments(parser, ns, base_n, ranks)
    if here is None:
        here = os.path.dirname(os.path.realpath(sys.argv[0] or "."))
    build = os.path.abspath(ns.build if ns.build is not None
                            else plan.default_build(root, here))
    out = os.path.abspath(ns.out or plan.new_out_folder(
        os.getcwd(), machine.now().replace(":", "").replace("+0000", "")))
    return Options.from_namespace(
        ns, root=root, build=build, out=out,
        cache=os.path.abspath(ns.cache or plan.cache_home()),
        n=n, base_n=base_n, threads=plan.fold(ns.threads), block=plan.fold(ns.block),
        ranks=ranks, mpirun_args=mpirun_args, prog=naming.NAME,
        baseline_build=(os.path.abspath(ns.baseline_build)
                        if ns.baseline_build is not None else None),
        hostfile=os.path.abspath(ns.hostfile) if ns.hostfile is not None else None)


def project_version(root: str) -> str:
    return naming.version(root)


def report_gate(sweep: Sweep) -> int:
    """One SLOWER line per point of an A/B sweep the gate caught, or the one
    line that says why the gate could not fire; 1 for either."""
    name = naming.prefix()
    for p in sweep.slower:
        print("%sSLOWER %s: median %.3f x the old build, the interval at "
              "its Holm level %.3g from %.3f, above the %g%% allowed (p = %.3g)"
              % (name, p.label().replace(" (new)", ""), p.vs_old_median or 0.0,
                 p.gate_level or 0.0, p.gate_low or p.vs_old_low or 0.0,
                 (sweep.args.max_slowdown or 0.0) * 100, p.vs_old_p or 0.0),
              file=sys.stderr)
    if sweep.gate_blind:
        print("%sthe gate could not fire: %s" % (name, sweep.gate_blind), file=sys.stderr)
    return 1 if sweep.slower or sweep.gate_blind else 0


def _terminate(signum: int, frame: Any) -> None:
    """SIGTERM ends the sweep as SIGINT does: the running program's group
    is ended on the way out, and the status is 130."""
    raise KeyboardInterrupt


def main(argv: List[str], root: str, argv0: Optional[str] = None) -> int:
    naming.called(argv0 if argv0 is not None else (sys.argv[0] if sys.argv else ""))
    signal.signal(signal.SIGTERM, _terminate)
    if argv[:1] == ["compare"]:
        return compare.main(argv[1:])
    if argv[:1] == ["gbench-shared"]:
        return gbench.main(argv[1:])
    if argv[:1] in (["history"], ["publish"], ["bisect"]):
        from . import bisect, history, publish
        return {"history": history.main, "publish": publish.main,
                "bisect": bisect.main}[argv[0]](argv[1:], root)
    args = parse_args(argv, root)
    runner.become_subreaper()
    view = glance.View(sys.stdout.isatty())

    def say(line: str) -> None:
        view.say(line)
    try:
        sweep = plan.plan(args, say)
    except Refusal as e:
        say(naming.prefix() + str(e))
        return constants.REFUSED
    sweep.argv = list(argv)
    sweep.date = machine.now()
    sweep.machine = machine.fingerprint(
        sweep.paths.get(constants.BASELINE),
        machine.blas_environment(args.blas_own_kernel))

    def after_round(s: Sweep) -> None:
        judge.judge(s)
        write.write(s)
        view.round_done(s)
    try:
        rounds.run(sweep, say, after_round)
        judge.judge(sweep)
        write.write(sweep)
        write.finish(sweep)
    except write.WriteError as e:
        say("%s%s; the rounds written before are kept in %s"
            % (naming.prefix(), e, args.out))
        return constants.WRITE_FAILED
    gate = report_gate(sweep) if args.max_slowdown is not None else 0
    compared: Optional[int] = None
    if args.baseline:
        try:
            with open(os.path.join(args.out, "compare.md"), "w") as table:
                compared = compare.against(args.baseline,
                                           os.path.join(args.out, "results.json"),
                                           args.max_slowdown, out=table,
                                           any_machine=args.any_machine, quiet=True)
        except OSError as e:
            say("%scannot write %s: %s" % (naming.prefix(), os.path.join(
                args.out, "compare.md"), e.strerror or e))
            return constants.WRITE_FAILED
        if compared == constants.REFUSED:
            return constants.REFUSED
        gate = gate or compared
    return glance.verdict(sweep, gate, sys.stdout)
