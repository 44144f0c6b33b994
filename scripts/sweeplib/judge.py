# SPDX-License-Identifier: BSD-3-Clause
"""Judging a sweep's points from what the rounds measured: the verdict of
each point's checks, its time statistics and rate, its share of the
measured peak, its scaling against the 1-thread point of the same program,
rank count and run, the paired per-round ratio to vantor_blas, the flags of
impossible or suspect values, and in an A/B sweep the paired per-round
ratio to the old build with its exact interval and the gate.

The gate of an A/B sweep: for every coordinate run by both builds, the
ratios new/old of the rounds both measured; the one-sided exact Wilcoxon
signed-rank p-value that their centre lies above 1 + --max-slowdown orders
the points for Holm's step-down, so that the chance of any false alarm in
the sweep stays under ALPHA: the k-th of m points is SLOWER where the exact
signed-rank lower bound of its centre at level ALPHA / (m - k) lies above
1 + --max-slowdown, and the steps end at the first point whose bound does
not.
"""

import statistics
from typing import Dict, List, Optional, Tuple

from . import machine, roofline, scaling, stats
from .constants import (ALPHA, BASELINE, MIN_QUANTA, ONE_PROCESS,  # noqa: F401
                        QUANTUM_MS, SCALAPACK, SHOWN, STARTUP_SHARE)
from .records import COORDINATE, Point, Sweep, project, without
from .rounds import startup_key


def below_resolution(ms: Optional[float], quantum: float) -> bool:
    """Whether a median time is under MIN_QUANTA quanta of its report."""
    return ms is not None and ms < MIN_QUANTA * quantum


# The report's T= has one decimal: a printed time stands for a true one up
# to half of that away.
REPORT_HALF_STEP_MS = QUANTUM_MS / 2


def judge_point(sweep: Sweep, point: Point) -> None:
    args = sweep.args
    times = point.measured_times()
    point.times_ms = times
    if point.program not in stats.OWN_SCHEDULE_PROGRAMS:
        point.schedule_bound, point.block_row_num, point.chunk = \
            stats.schedule_bound(point.rows, point.width, point.threads,
                                 stats.schedule_of(point.program), point.cols,
                                 point.inner,
                                 machine.last_level_cache_bytes(sweep.machine))
    point.date = machine.now()
    if not times or point.verdict == "ERROR":
        return
    if args.values == "int":
        bound = 0.0
    else:
        bound = stats.float_check_bound(
            point.inner, sweep.sets[point.n]["info"]["abs_product_sum"])
    point.check_result = stats.worst_check(point.checks)
    point.check_bound = bound
    point.verdict, point.message = stats.verdict(args.values, point.checks, bound)
    if len(times) < args.repeats:
        point.verdict = None  # rounds still to come
    for k, v in stats.time_stats(times).items():
        setattr(point, k, v)
    point.below_resolution = below_resolution(point.time_median_ms, point.quantum_ms)
    point.gflops = stats.gflops(point.rows, point.inner, point.cols, point.time_median_ms)
    point.gflops_best = stats.gflops(point.rows, point.inner, point.cols,
                                     point.time_min_ms)


# The 1-thread point a point's speedup is taken against: its key without the
# thread count, and what makes its time mean the same work.
_SCALING = without("threads") + ("rows", "inner", "cols", "values", "pin")


def _scaling_key(p: Point) -> Tuple:
    return project(p, _SCALING)


def add_scaling(points: List[Point]) -> None:
    """speedup and efficiency of every point against the 1-thread point of
    the same program, size, width, pin, rank count and build (vantor_mpi's
    per rank count); a base from another run of the sweep (--resume) is
    flagged."""
    ones: Dict[Tuple, Point] = {}
    for p in points:
        if p.threads == 1 and p.time_median_ms:
            ones[_scaling_key(p)] = p
    for p in points:
        base = ones.get(_scaling_key(p))
        mid = p.time_median_ms
        if base is not None and base.time_median_ms and mid:
            p.speedup = base.time_median_ms / mid
            p.efficiency = p.speedup / p.threads
            if base.run != p.run:
                p.flags.append("speedup against the 1-thread point of another "
                               "run of the sweep (%s)" % base.run)
        else:
            p.speedup = p.efficiency = None


def _flag_values(sweep: Sweep, p: Point) -> None:
    """The flags of values that cannot be right or were not measured as
    asked."""
    workers = p.threads * (p.ranks or 1)
    if p.cpus is not None and workers > p.cpus:
        p.flags.append("%d workers on %d processors of its mask" % (workers, p.cpus))
    if p.speedup is not None and p.schedule_bound is not None and \
            p.speedup > p.schedule_bound:
        p.flags.append("speedup %.2f above the schedule bound %.2f" %
                       (p.speedup, p.schedule_bound))
    if p.pct_of_peak is not None and p.pct_of_peak > 100.0 and \
            _surely_above(p, p.peak_gflops):
        p.flags.append("%.1f%% of the highest rate vantor_peak measured" % p.pct_of_peak)
    if p.below_resolution:
        p.flags.append("median %.1f ms is under %d quanta of the report's %g ms: "
                       "below the resolution, never gated on"
                       % (p.time_median_ms or 0.0, MIN_QUANTA, p.quantum_ms))


def _surely_above(p: Point, top: Optional[float]) -> bool:
    """Whether the point's rate is above `top` GFLOP/s even at the longest
    time its median T= may stand for (half the report's step more): a time
    of a few tenths of a millisecond gives a rate of coarse steps (2 x 256^3
    operations in 0.1 ms are 335.54 GFLOP/s), not one above the peak."""
    longest = (p.time_median_ms or 0.0) + REPORT_HALF_STEP_MS
    rate = stats.gflops(p.rows, p.inner, p.cols, longest)
    return rate is not None and top is not None and rate > top


def _pair_key(p: Point) -> Tuple:
    return project(p, COORDINATE)


def add_relations(sweep: Sweep, points: List[Point]) -> None:
    """pct_of_peak, start-up share and the paired ratio to vantor_blas."""
    peak = (sweep.peak or {}).get("by_threads", {})
    blas = {project(p): p for p in points
            if p.program == BASELINE and p.ranks is None}
    for p in points:
        total = p.threads * (p.ranks or 1)
        top = peak.get(str(total))
        p.peak_gflops = top
        p.pct_of_peak = 100.0 * p.gflops / top if top and p.gflops else None
        start = sweep.startup.get(startup_key(p.program, p.threads, p.side))
        if start is not None and p.ranks is None:
            mid = p.time_median_ms
            # The empty run's time is an upper bound of the start-up inside
            # a run; a noisy one is never shown above the run's own time.
            p.startup_ms = min(start, mid) if mid is not None else start
            p.startup_flag = bool(mid is not None and p.startup_ms > STARTUP_SHARE * mid)
        base = blas.get(project(p, program=BASELINE, ranks=None))
        # Rounds pair only within one run: a point kept by --resume and one
        # measured now never shared a round.
        paired = base is not None and base.run == p.run
        r = stats.ratio_stats(stats.paired_ratios(p, base) if base is not None and paired
                              else [])
        p.vs_blas_median, p.vs_blas_min, p.vs_blas_max = r["median"], r["min"], r["max"]
        p.vs_blas_below_resolution = (
            None if p.vs_blas_median is None else
            bool(p.below_resolution or (base is not None and base.below_resolution)))


def add_one_process(points: List[Point]) -> None:
    """For every vantor_mpi point, the median per-round ratio of its time to
    the one-process point with as many workers in all (ranks x threads) at
    the same N and width, run in the same rounds; a check result that
    differs from that point's is flagged (the bits are the same)."""
    one: Dict[Tuple, Point] = {}
    place = without("program")
    for p in points:
        if p.ranks is None and p.program in ONE_PROCESS:
            k = project(p, place) + (p.run,)
            if k not in one or ONE_PROCESS.index(p.program) < \
                    ONE_PROCESS.index(one[k].program):
                one[k] = p
    for p in points:
        if p.ranks is None:
            continue
        base = one.get(project(p, place, threads=p.threads * p.ranks, ranks=None) +
                       (p.run,))
        if base is None:
            continue
        ratios = [1.0 / r for r in stats.paired_ratios(p, base)]
        p.one_process = base.program
        p.vs_one_process = stats.ratio_stats(ratios)["median"]
        # The library's bits are its own.
        if p.program != SCALAPACK and base.check_result is not None and \
                p.check_result is not None and base.check_result != p.check_result:
            p.flags.append("check %.1f, %s's %.1f: the bits differ from one process"
                           % (p.check_result, base.program, base.check_result))


def ab_ratios(new: Point, old: Point) -> List[float]:
    """new / old time, round by round, over the rounds both measured in one
    run."""
    if new.run != old.run:
        return []
    out: List[float] = []
    for r in sorted(set(new.round_times_ms) & set(old.round_times_ms), key=int):
        a, b = new.round_times_ms[r], old.round_times_ms[r]
        if a is not None and b is not None and a > 0 and b > 0:
            out.append(a / b)
    return out


def gate(points: List[Point], max_slowdown: Optional[float],
         alpha: float = ALPHA) -> Tuple[List[Point], Optional[str]]:
    """Fills vs_old_* of every new point that has an old one and marks
    slower ones (max_slowdown None: statistics only, nothing marked). A new
    point whose old one could not be measured is ERROR as it would be were
    its own times unusable; a pair with a time below the resolution is
    shown, never gated on. Returns the slower points and, when the gate
    could not fire at all, why."""
    threshold = 1.0 + (max_slowdown or 0.0)
    old = {_pair_key(p): p for p in points if p.side == "old"}
    pairs: List[Tuple[Point, List[float]]] = []
    unpaired = below = 0
    for p in points:
        if p.side != "new":
            continue
        q = old.get(_pair_key(p))
        p.vs_old_median = p.vs_old_low = p.vs_old_high = p.vs_old_p = None
        p.slower = p.gate_level = p.gate_low = None
        if q is None:
            unpaired += 1
            continue
        if q.verdict == "ERROR" and p.verdict != "ERROR":
            p.verdict = "ERROR"
            p.message = "the old build's point: %s" % q.message
        if p.verdict not in ("PASS", None) or q.verdict not in ("PASS", None):
            continue
        ratios = ab_ratios(p, q)
        if not ratios:
            continue
        s = stats.paired_slowdown(ratios, threshold, SHOWN / 2)
        p.vs_old_median, p.vs_old_low, p.vs_old_high, p.vs_old_p = \
            s["median"], s["low"], s["high"], s["p"]
        if p.below_resolution or q.below_resolution:
            below += 1
            continue
        pairs.append((p, ratios))
    # Holm's step-down, decided by the intervals: in the order of the
    # p-values, the k-th point (from 0) of m is tested at alpha / (m - k) and
    # is SLOWER when its exact lower bound at that level lies above the
    # threshold; the first that does not ends the steps.
    levels, _ = stats.holm([p.vs_old_p for p, _ in pairs], alpha)
    slower: List[Point] = []
    going = True
    for (p, ratios), level in sorted(zip(pairs, levels), key=lambda x: x[1] or 0.0):
        low, _ = stats.exact_bounds(ratios, level or alpha)
        p.gate_level = level
        p.gate_low = low
        if max_slowdown is None:
            continue
        going = going and low is not None and low > threshold
        p.slower = going
        if going:
            slower.append(p)
    return slower, blind(pairs, unpaired, below, alpha)


def blind(pairs: List[Tuple[Point, List[float]]], unpaired: int, below: int,
          alpha: float) -> Optional[str]:
    """Why a gate over these judged pairs cannot fire, or None: nothing
    judged, or too few rounds for the exact test's smallest p-value (2^-R)
    to reach Holm's first level."""
    if not pairs:
        why = []
        if unpaired:
            why.append("%d points without an old one" % unpaired)
        if below:
            why.append("%d pairs below the resolution" % below)
        return "no pair of points was judged%s" % (
            " (%s)" % ", ".join(why) if why else "")
    most = max(len(r) for _, r in pairs)
    needed = stats.rounds_needed(len(pairs), alpha)
    if most < needed:
        return ("%d rounds: the exact test's smallest p-value 2^-%d cannot reach "
                "Holm's first level %.3g over %d pairs; it needs --repeat %d"
                % (most, most, alpha / len(pairs), len(pairs), needed))
    return None


def judge(sweep: Sweep) -> None:
    for point in sweep.todo:
        judge_point(sweep, point)
    points = sweep.points()
    for p in points:
        p.flags = []
    add_scaling(points)
    add_relations(sweep, points)
    add_one_process(points)
    scaling.annotate(sweep, points)
    roofline.annotate(points, sweep.ceilings, sweep.peak,
                      sweep.provenance["env"].get("VANTOR_ISA"))
    for p in points:
        _flag_values(sweep, p)
        p.flags = list(dict.fromkeys(p.flags))
    gated = sweep.args.baseline_build is not None
    sweep.slower, why = gate(points, sweep.args.max_slowdown if gated else None)
    sweep.gate_blind = why if gated and sweep.args.max_slowdown is not None else None


def startup_medians(runs: Dict[str, List[float]]) -> Dict[str, float]:
    """The median of every round's empty run, by startup_key."""
    return {k: statistics.median(v) for k, v in runs.items() if v}
