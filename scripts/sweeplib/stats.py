# SPDX-License-Identifier: BSD-3-Clause
"""What one point of a sweep reports: statistics of its times, its rate, its
scaling against the schedule's limit, and its verdict.
"""

import math
import os
import statistics
from typing import Any, Dict, List, Optional, Sequence, Tuple

# Unit roundoff of single precision (round to nearest).
UNIT_ROUNDOFF = 2.0 ** -24

# Block programs share the block rows of A out among their workers and so are
# capped by the static schedule; a library keeps its own schedule.
# Programs that keep their own schedule and so have no such bound; every other
# block program (users' own given by path included) shares rows as these do.
OWN_SCHEDULE_PROGRAMS = ("vantor_blas", "vantor_mpi")


def time_stats(times_ms: List[float]) -> Dict[str, Optional[float]]:
    """min, median, max and spread ((max - min) / median) of the times."""
    low, mid, high = min(times_ms), statistics.median(times_ms), max(times_ms)
    spread = (high - low) / mid if mid > 0 else None
    return {"time_min_ms": low, "time_median_ms": mid, "time_max_ms": high,
            "spread": spread}


def gflops(rows: int, inner: int, cols: int, ms: Optional[float]) -> Optional[float]:
    """2 * rows * inner * cols floating-point operations in `ms`, in GFLOP/s;
    None when the time is 0 (below the report's 0.1 ms resolution)."""
    if ms is None or ms <= 0:
        return None
    return 2.0 * rows * inner * cols / (ms * 1e-3) / 1e9


def block_count(extent: int, width: int) -> int:
    """Blocks along a dimension: (extent + width - 1) / width."""
    return (extent + width - 1) // width


# The rows of C the strips and guided schedules cut in (the tile height of
# the sse2 and avx2 paths of vantor_micro, the smallest, so that the bound
# never lies below a path's).
STRIP_GRAIN = 6


def schedule_of(program: str,
                environ: Optional[Dict[str, str]] = None) -> str:
    """The schedule a program's workers run: vantor_micro's (by name or
    path) from VANTOR_SCHEDULE: rows, tiles, strips, guided or auto (auto
    when unset or empty); rows for every other."""
    if os.path.basename(program) != "vantor_micro":
        return "rows"
    return (os.environ if environ is None else environ).get(
        "VANTOR_SCHEDULE") or "auto"


# The least run of grains a guided claim takes (while that many remain):
# GUIDED_LEAST_RUN where B's shared copy fits in half of the last-level
# cache (or the cache is unknown: the smaller run, so that the bound never
# lies below the schedule's), GUIDED_LEAST_RUN_UNCACHED where it does not
# (worker/guided_schedule.h).
GUIDED_LEAST_RUN = 2
GUIDED_LEAST_RUN_UNCACHED = 16

# Bytes of one element of a matrix.
ELEMENT_BYTES = 4


def schedule_bound(rows: int, width: int, threads: int, schedule: str = "rows",
                   cols: Optional[int] = None, inner: Optional[int] = None,
                   llc_bytes: Optional[int] = None
                   ) -> Tuple[Optional[float], Optional[int], Optional[int]]:
    """The speedup the share of `schedule` allows on `threads` workers: the
    work of one worker alone over that of the largest share.

    rows: worker i gets block rows [i * chunk, (i + 1) * chunk) of the
    block_row_num = ceil(rows / width) block rows, chunk =
    ceil(block_row_num / threads); the speedup is at most block_row_num /
    chunk. tiles: the same over the block_row_num * ceil(cols / width) C
    blocks. strips: the same over the ceil(rows / STRIP_GRAIN) grains of
    rows, in rows (the last grain may be shorter). guided: the workers claim
    runs of grains from one shared counter, each run `least` grains or more
    (GUIDED_LEAST_RUN, or GUIDED_LEAST_RUN_UNCACHED where B's copy is known
    not to fit in half of the cache), so the largest share is at best chunk
    = min(rows, max(ceil(rows / threads), least * STRIP_GRAIN)) rows. auto,
    as vantor_micro picks: rows on one thread; guided where the shared copy
    of B (inner x cols elements; cols and inner default to rows) takes at
    most half of the last-level cache of `llc_bytes` bytes; rows where the
    threads divide the block rows; strips elsewhere; without `llc_bytes`
    the choice is unknown and so is the bound (None, block_row_num, None)
    past one thread. Returns (bound, block_row_num, chunk), chunk the
    largest share in the schedule's unit (block rows, blocks or rows), or
    (None, ...) where it does not apply.
    """
    if threads < 1 or width < 1 or rows < 1:
        return None, None, None
    block_row_num = block_count(rows, width)
    copy_bytes = (inner or rows) * (cols or rows) * ELEMENT_BYTES
    if schedule == "auto":
        if threads == 1:
            schedule = "rows"
        elif llc_bytes is None:
            return None, block_row_num, None
        elif 2 * copy_bytes <= llc_bytes:
            schedule = "guided"
        elif block_row_num % threads == 0:
            schedule = "rows"
        else:
            schedule = "strips"
    if schedule == "tiles":
        blocks = block_row_num * block_count(cols or rows, width)
        chunk = block_count(blocks, threads)
        return blocks / chunk, block_row_num, chunk
    if schedule == "strips":
        grains = block_count(rows, STRIP_GRAIN)
        chunk = min(rows, block_count(grains, threads) * STRIP_GRAIN)
        return rows / chunk, block_row_num, chunk
    if schedule == "guided":
        least = GUIDED_LEAST_RUN_UNCACHED if llc_bytes is not None and \
            2 * copy_bytes > llc_bytes else GUIDED_LEAST_RUN
        chunk = min(rows, max(block_count(rows, threads),
                              least * STRIP_GRAIN))
        return rows / chunk, block_row_num, chunk
    chunk = block_count(block_row_num, threads)
    return block_row_num / chunk, block_row_num, chunk


def float_check_bound(inner: int, abs_product_sum: float) -> float:
    """The largest check result a correct single-precision product can give
    against a reference that is the exact product rounded once to single
    precision, on finite inputs.

    For every element, any order of summation of the inner products in single
    precision (with or without fused multiply-adds, with partial sums in
    double) stays within gamma_k * sum_k |a_ik| |b_kj| of the exact value,
    gamma_k = k u / (1 - k u), u = 2^-24; the reference is within u of that
    sum, and forming each difference in single precision adds one more
    rounding. Summed over the matrix this is at most gamma_(k+2) * S with
    S = sum_ij sum_k |a_ik| |b_kj| = sum_k colsum_k(|A|) * rowsum_k(|B|).
    The factor 1 + 2^-20 covers computing S itself in double precision.
    """
    k = inner + 2
    if k * UNIT_ROUNDOFF >= 1.0:
        return math.inf
    gamma = k * UNIT_ROUNDOFF / (1.0 - k * UNIT_ROUNDOFF)
    return gamma * abs_product_sum * (1.0 + 2.0 ** -20)


def verdict(values: str, checks: List[float], bound: float) -> Tuple[str, str]:
    """(verdict, message) for the check results of a point's runs, the
    first bad run named.

    int values: every product is exact, so every check must read 0.0. float
    values: every check must stay under `bound` (float_check_bound) plus the
    0.05 by which the one-decimal report may round it up. A sum of absolute
    differences is never negative and never NaN: either fails.
    """
    limit = 0.0 if values == "int" else bound + 0.05
    for run, check in enumerate(checks, 1):
        if math.isnan(check):
            return "FAIL", "run %d: check result is NaN" % run
        if check < 0:
            return "FAIL", ("run %d: check result %.1f is negative; a sum of "
                            "absolute differences cannot be" % (run, check))
        if check > limit:
            if values == "int":
                return "FAIL", ("run %d: check result %.1f, not 0.0: int "
                                "products are exact" % (run, check))
            return "FAIL", ("run %d: check result %.1f is above the bound %.4g"
                            % (run, check, bound))
    return "PASS", ""


def worst_check(checks: List[float]) -> float:
    """The check result a point reports: a NaN or a negative one when there
    is one, else the largest."""
    for check in checks:
        if math.isnan(check) or check < 0:
            return check
    return max(checks)


def ratio_stats(ratios: List[float]) -> Dict[str, Optional[float]]:
    """median, min and max of paired per-round ratios (None when empty)."""
    if not ratios:
        return {"median": None, "min": None, "max": None}
    return {"median": statistics.median(ratios), "min": min(ratios),
            "max": max(ratios)}


def paired_ratios(point: Any, baseline: Any) -> List[float]:
    """baseline time / point time, round by round, over the rounds both
    measured: above 1 means the point was faster."""
    mine = point.get("round_times_ms") or {}
    theirs = baseline.get("round_times_ms") or {}
    out = []
    for r in sorted(set(mine) & set(theirs), key=int):
        if mine[r] and theirs[r] and mine[r] > 0 and theirs[r] > 0:
            out.append(theirs[r] / mine[r])
    return out


def midranks(values: Sequence[float]) -> List[float]:
    """1-based ranks of the values, tied values sharing the mean of their
    ranks."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j) / 2.0 + 1.0
        i = j + 1
    return ranks


def signed_rank_p(d: List[float]) -> Optional[float]:
    """One-sided p-value of the Wilcoxon signed-rank test that the
    differences d lie above 0: P(W+ >= w) under the null of a distribution
    symmetric about 0, from the exact distribution of W+ over all 2^n sign
    assignments of the observed (mid)ranks, so ties and small n are exact.
    A zero difference is ranked with the others and counts in neither sum
    (Pratt), which is conservative. None when d is empty."""
    if not d:
        return None
    ranks = midranks([abs(x) for x in d])
    doubled = [int(round(2 * r)) for r in ranks]
    signed = [r for r, x in zip(doubled, d) if x != 0]
    w = sum(r for r, x in zip(doubled, d) if x > 0)
    total = sum(signed)
    counts = [0] * (total + 1)
    counts[0] = 1
    for r in signed:
        for s in range(total, r - 1, -1):
            counts[s] += counts[s - r]
    return sum(counts[w:]) / float(2 ** len(signed))


def _steps(d: List[float]) -> List[float]:
    """Shifts at which the signed-rank statistic of d - theta can change:
    the Walsh averages (d_i + d_j) / 2, i <= j, sorted."""
    return sorted({(d[i] + d[j]) / 2.0 for i in range(len(d)) for j in range(i, len(d))})


def _bound(d: List[float], alpha: float, upper: bool) -> Optional[float]:
    """The one-sided exact confidence bound of the centre of d at level
    alpha, by inverting signed_rank_p: the lower bound is the largest theta
    with p(d - theta) < alpha; None when no theta qualifies (too few
    rounds for that level)."""
    steps = _steps(d)
    probes = [steps[0] - 1.0] + [(a + b) / 2.0 for a, b in zip(steps, steps[1:])] + \
        [steps[-1] + 1.0]
    if upper:
        for k in range(1, len(probes)):
            if (signed_rank_p([probes[k] - x for x in d]) or 1.0) < alpha:
                return steps[k - 1]
        return None
    best = None
    for k, theta in enumerate(probes[:-1]):
        if (signed_rank_p([x - theta for x in d]) or 1.0) < alpha:
            best = steps[k]
    return best


def paired_slowdown(ratios: List[float], threshold: float,
                    alpha: float) -> Dict[str, Optional[float]]:
    """The A/B statistic of one point from its per-round ratios new/old:
    median ratio, the exact signed-rank bounds [low, high] of the centre of
    the log ratios, each one-sided at level alpha, and the one-sided
    p-value that the ratio lies above `threshold` (1 + the allowed
    slowdown)."""
    ratios = [r for r in ratios if r > 0 and math.isfinite(r)]
    if not ratios:
        return {"median": None, "low": None, "high": None, "p": None}
    d = [math.log(r) for r in ratios]
    low = _bound(d, alpha, upper=False)
    high = _bound(d, alpha, upper=True)
    return {"median": statistics.median(ratios),
            "low": math.exp(low) if low is not None else None,
            "high": math.exp(high) if high is not None else None,
            "p": signed_rank_p([x - math.log(threshold) for x in d])}


def mann_whitney(old: Sequence[float], new: Sequence[float]) -> Optional[float]:
    """Two-sided Mann-Whitney U p-value of two samples; None when either has
    fewer than 2 values or all values are equal. Exact (every split of the
    pooled midranks) where that is at most 200000 splits, ties included;
    else scipy's normal approximation with the tie correction."""
    if len(old) < 2 or len(new) < 2 or len(set(old) | set(new)) < 2:
        return None
    return min(1.0, 2.0 * min(rank_sum_p(old, new) or 1.0, rank_sum_p(new, old) or 1.0))


def rank_sum_p(old: Sequence[float], new: Sequence[float]) -> Optional[float]:
    """One-sided p-value that `new` is stochastically larger than `old`:
    P(rank sum of new >= observed) over all equally likely splits of the
    pooled midranks (exact where feasible, see mann_whitney)."""
    if not old or not new:
        return None
    pooled = list(old) + list(new)
    doubled = [int(round(2 * r)) for r in midranks(pooled)]
    observed = sum(doubled[len(old):])
    k = len(new)
    if math.comb(len(pooled), k) > 200000:
        from scipy.stats import mannwhitneyu
        return float(mannwhitneyu(new, old, alternative="greater").pvalue)
    total = sum(doubled)
    # ways[j][s]: subsets of j of the ranks seen so far with doubled sum s.
    ways = [[0] * (total + 1) for _ in range(k + 1)]
    ways[0][0] = 1
    for r in doubled:
        for j in range(k, 0, -1):
            row, prev = ways[j], ways[j - 1]
            for s in range(total, r - 1, -1):
                if prev[s - r]:
                    row[s] += prev[s - r]
    return sum(ways[k][observed:]) / float(math.comb(len(pooled), k))


def holm(pvalues: Sequence[Optional[float]],
         alpha: float) -> Tuple[List[Optional[float]], List[bool]]:
    """Holm's step-down procedure over a family: the level each p-value is
    tested at (alpha / (m - k) for the k-th smallest, k from 0) and whether
    it is rejected (every smaller p-value rejected too). None p-values are
    not in the family. Controls the chance of any false rejection at alpha
    whatever the dependence between the points."""
    known = {i: p for i, p in enumerate(pvalues) if p is not None}
    order = sorted(known, key=lambda i: known[i])
    m = len(order)
    levels: List[Optional[float]] = [None] * len(pvalues)
    rejected = [False] * len(pvalues)
    going = True
    for k, i in enumerate(order):
        level = alpha / (m - k)
        levels[i] = level
        going = going and known[i] < level
        rejected[i] = going
    return levels, rejected


def rounds_needed(family: int, alpha: float) -> int:
    """The fewest rounds R at which the exact one-sided signed-rank p-value
    (at least 2^-R) can fall below alpha / family, the level of Holm's
    first step."""
    r = 1
    while 2.0 ** -r >= alpha / max(family, 1):
        r += 1
    return r


def exact_bounds(ratios: List[float],
                 alpha: float) -> Tuple[Optional[float], Optional[float]]:
    """Exact signed-rank bounds (low, high) of the centre of the log
    ratios, each one-sided at alpha, as ratios; None for a side the rounds
    cannot bound at that level."""
    ratios = [r for r in ratios if r > 0 and math.isfinite(r)]
    if not ratios:
        return None, None
    d = [math.log(r) for r in ratios]
    low = _bound(d, alpha, upper=False)
    high = _bound(d, alpha, upper=True)
    return (math.exp(low) if low is not None else None,
            math.exp(high) if high is not None else None)
