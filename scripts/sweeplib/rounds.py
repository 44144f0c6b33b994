# SPDX-License-Identifier: BSD-3-Clause
"""The runs of a sweep: the peak and the start-up cost first, then the
warm-up rounds and the measured rounds.

Every round runs every point not yet in error once, in an order shuffled
afresh each round from --order-seed. In an A/B sweep (--baseline-build) the
two builds' points of one coordinate run back to back, which of the two
first drawn at random each round, so that their per-round ratio sees the
machine in the same state; the pairs themselves are shuffled like points.
"""

import os
import random
import statistics
import time
from typing import Callable, Dict, List, Optional, Tuple

from . import machine, naming, roofline, runner, scaling
from .constants import BASELINE, SCALAPACK
from .plan import find_program
from .records import COORDINATE, Point, Round, Sweep, project

Say = Callable[[str], None]
Env = Optional[Dict[str, str]]


def startup_key(program: str, threads: int, side: Optional[str] = None) -> str:
    return "%s/%d" % (program, threads) + ("" if side in (None, "new") else "/%s" % side)


def blas_env(sweep: Sweep) -> Env:
    """The environment of the baseline's runs: the sweep's own (None), or
    without the variables that force OpenBLAS's kernel (--blas-own-kernel)."""
    return machine.blas_environment(sweep.args.blas_own_kernel)


def env_of(sweep: Sweep, program: str) -> Env:
    """The environment a program of the sweep runs in (None: the sweep's);
    vantor_scalapack's OpenBLAS runs as the baseline's does."""
    return blas_env(sweep) if program in (BASELINE, SCALAPACK) else None


def path_key(program: str, side: Optional[str] = None) -> str:
    return program + ("" if side in (None, "new") else "/%s" % side)


def kernel_paths(sweep: Sweep, builds: List[Tuple[Optional[str], Dict[str, str]]],
                 width: int, folder: str) -> None:
    """What each program's kernel ran, by path_key: the path a program that
    chooses one takes (runner.kernel_path), the OpenBLAS kernel of the
    baseline and whether the environment forced it; and on every point to
    run, its kernel_path (vantor_mpi's is its build's vantor_micro's, the
    same kernel), and on the baseline's its blas_kernel and
    blas_forced_by."""
    names = runner.multiply_then_add_kinds(sweep.peak)
    for side, paths in builds:
        for label, path in paths.items():
            key = path_key(label, side)
            if label == BASELINE:
                blas = machine.blas_kernel(path, blas_env(sweep))
                if blas is not None:
                    sweep.kernel_paths[key] = dict(
                        blas, path="OpenBLAS " + str(blas["corename"]),
                        how="forced by " + ", ".join(blas["forced_by"])
                        if blas["forced_by"] else "OpenBLAS's own choice")
                continue
            found = runner.kernel_path(path, names, width, folder,
                                       sweep.args.timeout, env_of(sweep, label))
            if found is not None:
                sweep.kernel_paths[key] = found
    for p in sweep.todo:
        name = "vantor_micro" if p.ranks is not None else p.program
        if p.program == SCALAPACK:
            name = BASELINE  # the same OpenBLAS
        known = sweep.kernel_paths.get(path_key(name, p.side)) or {}
        p.kernel_path = known.get("path")
        if p.program == BASELINE and "corename" in known:
            p.blas_kernel = known["corename"]
            p.blas_forced_by = known["forced_by"]


def builds(sweep: Sweep) -> List[Tuple[Optional[str], Dict[str, str]]]:
    """(side, {label: path}) of the one build, or of the new and old."""
    if sweep.baseline_paths:
        return [("new", sweep.paths), ("old", sweep.baseline_paths)]
    return [(None, sweep.paths)]


def probe(sweep: Sweep, say: Say) -> None:
    """The measured peak of every worker count, under the points' --pin,
    the memory ceilings (said on one line first) and what each program's
    kernel runs."""
    args = sweep.args
    workers = sorted({p.threads * (p.ranks or 1) for p in sweep.points()} |
                     scaling.peak_workers(sweep))
    say("%smeasuring the peak and the memory ceilings on %s workers ..."
        % (naming.prefix(), " ".join(map(str, workers))))
    peak = find_program(args.build, "vantor_peak")
    if peak is None:
        note = "vantor_peak is not in %s: no pct_of_peak" % args.build
        say(naming.prefix() + note)
        sweep.notes.append(note)
    else:
        try:
            sweep.peak = runner.measure_peak(peak, workers, args.timeout, args.pin)
        except runner.RunError as e:
            note = "vantor_peak: %s: no pct_of_peak" % e
            say(naming.prefix() + note)
            sweep.notes.append(note)
    sweep.ceilings = roofline.measure(args.build, workers, args.pin, args.timeout,
                                      sweep.notes, say)
    empty = runner.write_empty_inputs(os.path.join(args.cache, "n0-empty"))
    kernel_paths(sweep, builds(sweep), min(args.block), empty)


def empty_runs(sweep: Sweep) -> List[Tuple[str, str, int, str, str]]:
    """(startup key, path, threads, label, program) of every program and
    thread count whose start-up is gauged: one run on 0 x 0 inputs a
    round."""
    out: List[Tuple[str, str, int, str, str]] = []
    for side, paths in builds(sweep):
        for label, path in paths.items():
            for t in sweep.args.threads:
                out.append((startup_key(label, t, side), path, t,
                            label + ("" if side in (None, "new") else " (%s)" % side),
                            label))
    return out


def gauge_startup(sweep: Sweep, say: Say, measured: bool,
                  failed: Dict[str, bool]) -> None:
    """One run on 0 x 0 inputs of every program and thread count; the
    measured rounds' times are kept, their medians in sweep.startup."""
    args = sweep.args
    empty = runner.write_empty_inputs(os.path.join(args.cache, "n0-empty"))
    width = min(args.block)
    for key, path, t, label, program in empty_runs(sweep):
        if failed.get(key):
            continue
        try:
            ms = runner.run_once(runner.command(path, 0, t, width, pin=args.pin),
                                 empty, args.timeout, env_of(sweep, program))[1]
        except runner.RunError as e:
            failed[key] = True
            note = "%s threads=%d: start-up not measured: %s" % (label, t, e)
            say(naming.prefix() + note)
            sweep.notes.append(note)
            continue
        if measured:
            sweep.startup_runs.setdefault(key, []).append(ms)
            sweep.startup[key] = statistics.median(sweep.startup_runs[key])


def units(points: List[Point]) -> List[List[Point]]:
    """The points grouped into what runs back to back: a point alone, or
    the new and old point of one coordinate in an A/B sweep."""
    groups: Dict[Tuple, List[Point]] = {}
    for p in points:
        groups.setdefault(project(p, COORDINATE), []).append(p)
    return list(groups.values())


def round_order(sweep: Sweep, index: int) -> List[Point]:
    """The points of round `index` in the order they run."""
    rng = random.Random("%d/%d" % (sweep.args.order_seed, index))
    groups = [[p for p in g if p.verdict != "ERROR"] for g in units(sweep.todo)]
    groups = [g for g in groups if g]
    rng.shuffle(groups)
    order: List[Point] = []
    for g in groups:
        if len(g) > 1:
            rng.shuffle(g)
        order += g
    return order


def run(sweep: Sweep, say: Say, after_round: Callable[[Sweep], None]) -> None:
    """The warm-up rounds, then the measured rounds; after_round(sweep) is
    called after every measured round (judge and write). Every round gauges
    the start-up of each program first."""
    args = sweep.args
    probe(sweep, say)
    cost = runner.CostModel(os.cpu_count() or 1)
    count = args.warmup + args.repeats
    startup_failed: Dict[str, bool] = {}
    pending = [(p.key(), p) for _ in range(count) for p in sweep.todo]
    progress = runner.Progress(len(pending))
    done = 0
    for index in range(count):
        measured = index >= args.warmup
        name = str(index - args.warmup + 1) if measured else "warmup %d" % (index + 1)
        order = round_order(sweep, index)
        record = Round(round=name, order=[p.label() for p in order],
                       load_before=machine.load_average(), started=machine.now())
        started = time.monotonic()
        gauge_startup(sweep, progress.say, measured, startup_failed)
        for point in order:
            done += 1
            progress.show(done, "round %s: %s" % (name, point.label()),
                          cost.left(pending[done - 1:]))
            began = time.monotonic()
            try:
                check, ms = runner.run_measured(
                    runner.command(point.path, point.n, point.threads, point.width,
                                   point.ranks, args.pin, args.hostfile,
                                   args.mpirun_args),
                    sweep.sets[point.n]["folder"], args.timeout,
                    env_of(sweep, point.program))
            except runner.RunError as e:
                point.verdict = "ERROR"
                point.message = "round %s: %s" % (name, e)
                progress.say("%sERROR %s: %s" % (naming.prefix(), point.label(),
                                                 point.message))
                continue
            finally:
                cost.record(point.key(), point, time.monotonic() - began)
            point.checks.append(check)
            if measured:
                point.round_times_ms[name] = ms
        record.seconds = round(time.monotonic() - started, 3)
        record.load_after = machine.load_average()
        sweep.rounds.append(record)
        if measured:
            after_round(sweep)
    progress.clear()
