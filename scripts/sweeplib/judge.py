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

from . import machine, roofline, scaling, stats
from .plan import ALPHA
from .rounds import startup_key

BASELINE = "vantor_blas"
# A point whose thread start-up is above this share of its time is flagged.
STARTUP_SHARE = 0.10
# The two-sided level of the interval shown beside each paired ratio.
SHOWN = 0.05
# The report's T= has one decimal: a printed time stands for a true one up
# to half of that away.
REPORT_HALF_STEP_MS = 0.05


def judge_point(sweep, point):
    args = sweep.args
    times = point.measured_times()
    point.times_ms = times
    if point.program not in stats.OWN_SCHEDULE_PROGRAMS:
        point.schedule_bound, point.block_row_num, point.chunk = \
            stats.schedule_bound(point.rows, point.width, point.threads)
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
    if len(times) < args.repeat:
        point.verdict = None  # rounds still to come
    for k, v in stats.time_stats(times).items():
        setattr(point, k, v)
    point.gflops = stats.gflops(point.rows, point.inner, point.cols, point.time_median_ms)
    point.gflops_best = stats.gflops(point.rows, point.inner, point.cols,
                                     point.time_min_ms)


def _scaling_key(p):
    return (p.program, p.n, p.rows, p.inner, p.cols, p.width, p.values, p.pin,
            p.ranks, p.side)


def add_scaling(points):
    """speedup and efficiency of every point against the 1-thread point of
    the same program, size, width, pin, rank count and build (vantor_mpi's
    per rank count); a base from another run of the sweep (--resume) is
    flagged."""
    ones = {}
    for p in points:
        if p.threads == 1 and p.time_median_ms:
            ones[_scaling_key(p)] = p
    for p in points:
        base = ones.get(_scaling_key(p))
        mid = p.time_median_ms
        if base is not None and mid:
            p.speedup = base.time_median_ms / mid
            p.efficiency = p.speedup / p.threads
            if base.run != p.run:
                p.flags.append("speedup against the 1-thread point of another "
                               "run of the sweep (%s)" % base.run)
        else:
            p.speedup = p.efficiency = None


def _flag_values(sweep, p):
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


def _surely_above(p, top):
    """Whether the point's rate is above `top` GFLOP/s even at the longest
    time its median T= may stand for (half the report's step more): a time
    of a few tenths of a millisecond gives a rate of coarse steps (2 x 256^3
    operations in 0.1 ms are 335.54 GFLOP/s), not one above the peak."""
    longest = (p.time_median_ms or 0.0) + REPORT_HALF_STEP_MS
    return stats.gflops(p.rows, p.inner, p.cols, longest) > top


def _pair_key(p):
    return (p.program, p.n, p.threads, p.width, p.ranks)


def add_relations(sweep, points):
    """pct_of_peak, start-up share and the paired ratio to vantor_blas."""
    peak = (sweep.peak or {}).get("by_threads", {})
    blas = {(p.n, p.threads, p.width, p.side): p for p in points
            if p.program == BASELINE and p.ranks is None}
    for p in points:
        total = p.threads * (p.ranks or 1)
        top = peak.get(str(total))
        p.peak_gflops = top
        p.pct_of_peak = 100.0 * p.gflops / top if top and p.gflops else None
        start = sweep.startup.get(startup_key(p.program, p.threads, p.side))
        if start is not None and p.ranks is None:
            p.startup_ms = start
            mid = p.time_median_ms
            p.startup_flag = bool(mid is not None and start > STARTUP_SHARE * mid)
        base = blas.get((p.n, p.threads, p.width, p.side))
        # Rounds pair only within one run: a point kept by --resume and one
        # measured now never shared a round.
        paired = base is not None and base.run == p.run
        r = stats.ratio_stats(stats.paired_ratios(p, base) if paired else [])
        p.vs_blas_median, p.vs_blas_min, p.vs_blas_max = r["median"], r["min"], r["max"]


# The one-process programs vantor_mpi is set against, in order of preference:
# vantor_micro's kernel is the one vantor_mpi's ranks use.
ONE_PROCESS = ("vantor_micro", "vantor_sse")


def add_one_process(points):
    """For every vantor_mpi point, the median per-round ratio of its time to
    the one-process point with as many workers in all (ranks x threads) at
    the same N and width, run in the same rounds; a check result that
    differs from that point's is flagged (the bits are the same)."""
    one = {}
    for p in points:
        if p.ranks is None and p.program in ONE_PROCESS:
            k = (p.n, p.width, p.threads, p.side, p.run)
            if k not in one or ONE_PROCESS.index(p.program) < \
                    ONE_PROCESS.index(one[k].program):
                one[k] = p
    for p in points:
        if p.ranks is None:
            continue
        base = one.get((p.n, p.width, p.threads * p.ranks, p.side, p.run))
        if base is None:
            continue
        ratios = [1.0 / r for r in stats.paired_ratios(p, base)]
        p.extra["one_process"] = base.program
        p.extra["vs_one_process"] = stats.ratio_stats(ratios)["median"]
        # The library's bits are its own.
        if p.program != scaling.SCALAPACK and base.check_result is not None and \
                p.check_result is not None and base.check_result != p.check_result:
            p.flags.append("check %.1f, %s's %.1f: the bits differ from one process"
                           % (p.check_result, base.program, base.check_result))


def ab_ratios(new, old):
    """new / old time, round by round, over the rounds both measured in one
    run."""
    if new.run != old.run:
        return []
    out = []
    for r in sorted(set(new.round_times_ms) & set(old.round_times_ms), key=int):
        a, b = new.round_times_ms[r], old.round_times_ms[r]
        if a is not None and b is not None and a > 0 and b > 0:
            out.append(a / b)
    return out


def gate(points, max_slowdown, alpha=ALPHA):
    """Fills vs_old_* of every new point that has an old one and marks
    slower ones (max_slowdown None: statistics only, nothing marked).
    Returns the slower points."""
    threshold = 1.0 + (max_slowdown or 0.0)
    old = {_pair_key(p): p for p in points if p.side == "old"}
    pairs = []
    for p in points:
        if p.side != "new":
            continue
        q = old.get(_pair_key(p))
        p.vs_old_median = p.vs_old_low = p.vs_old_high = p.vs_old_p = None
        p.slower = None
        if q is None or p.verdict not in ("PASS", None) or q.verdict not in ("PASS", None):
            continue
        ratios = ab_ratios(p, q)
        if not ratios:
            continue
        s = stats.paired_slowdown(ratios, threshold, SHOWN / 2)
        p.vs_old_median, p.vs_old_low, p.vs_old_high, p.vs_old_p = \
            s["median"], s["low"], s["high"], s["p"]
        pairs.append((p, ratios))
    # Holm's step-down, decided by the intervals: in the order of the
    # p-values, the k-th point (from 0) of m is tested at alpha / (m - k) and
    # is SLOWER when its exact lower bound at that level lies above the
    # threshold; the first that does not ends the steps.
    levels, _ = stats.holm([p.vs_old_p for p, _ in pairs], alpha)
    slower, going = [], True
    for (p, ratios), level in sorted(zip(pairs, levels), key=lambda x: x[1]):
        low, _ = stats.exact_bounds(ratios, level)
        p.extra["gate_level"] = level
        p.extra["gate_low"] = low
        if max_slowdown is None:
            continue
        going = going and low is not None and low > threshold
        p.slower = going
        if going:
            slower.append(p)
    return slower


def judge(sweep):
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
    sweep.slower = gate(points, getattr(sweep.args, "max_slowdown", None)
                        if getattr(sweep.args, "baseline_build", None) else None)
