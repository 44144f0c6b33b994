# SPDX-License-Identifier: BSD-3-Clause
"""What one point of a sweep reports: statistics of its times, its rate, its
scaling against the schedule's limit, and its verdict.
"""

import math
import statistics

# Unit roundoff of single precision (round to nearest).
UNIT_ROUNDOFF = 2.0 ** -24

# Block programs share the block rows of A out among their workers and so are
# capped by the static schedule; a library keeps its own schedule.
# Programs that keep their own schedule and so have no such bound; every other
# block program (users' own given by path included) shares rows as these do.
OWN_SCHEDULE_PROGRAMS = ("vantor_blas", "vantor_mpi")


def time_stats(times_ms):
    """min, median, max and spread ((max - min) / median) of the times."""
    low, mid, high = min(times_ms), statistics.median(times_ms), max(times_ms)
    spread = (high - low) / mid if mid > 0 else None
    return {"time_min_ms": low, "time_median_ms": mid, "time_max_ms": high,
            "spread": spread}


def gflops(rows, inner, cols, ms):
    """2 * rows * inner * cols floating-point operations in `ms`, in GFLOP/s;
    None when the time is 0 (below the report's 0.1 ms resolution)."""
    if ms is None or ms <= 0:
        return None
    return 2.0 * rows * inner * cols / (ms * 1e-3) / 1e9


def block_count(extent, width):
    """Blocks along a dimension: (extent + width - 1) / width."""
    return (extent + width - 1) // width


def schedule_bound(rows, width, threads):
    """The speedup the static row share allows on `threads` workers.

    Worker i gets block rows [i * chunk, (i + 1) * chunk) of the
    block_row_num = ceil(rows / width) block rows, chunk =
    ceil(block_row_num / threads), so the run lasts at least as long as the
    largest share, chunk block rows, while one worker alone does all of them:
    the speedup is at most block_row_num / chunk. Returns
    (bound, block_row_num, chunk), or (None, ...) where it does not apply.
    """
    if threads < 1 or width < 1 or rows < 1:
        return None, None, None
    block_row_num = block_count(rows, width)
    chunk = block_count(block_row_num, threads)
    return block_row_num / chunk, block_row_num, chunk


def float_check_bound(inner, abs_product_sum):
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


def verdict(values, checks, bound):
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


def worst_check(checks):
    """The check result a point reports: a NaN or a negative one when there
    is one, else the largest."""
    for check in checks:
        if math.isnan(check) or check < 0:
            return check
    return max(checks)


def ratio_stats(ratios):
    """median, min and max of paired per-round ratios (None when empty)."""
    if not ratios:
        return {"median": None, "min": None, "max": None}
    return {"median": statistics.median(ratios), "min": min(ratios),
            "max": max(ratios)}


def paired_ratios(point, baseline):
    """baseline time / point time, round by round, over the rounds both
    measured: above 1 means the point was faster."""
    mine = point.get("round_times_ms") or {}
    theirs = baseline.get("round_times_ms") or {}
    out = []
    for r in sorted(set(mine) & set(theirs), key=int):
        if mine[r] and theirs[r] and mine[r] > 0 and theirs[r] > 0:
            out.append(theirs[r] / mine[r])
    return out


def mann_whitney(old, new):
    """Two-sided Mann-Whitney U p-value of two samples of times; None when
    either has fewer than 2 or all values are equal."""
    from scipy.stats import mannwhitneyu
    if len(old) < 2 or len(new) < 2 or len(set(old) | set(new)) < 2:
        return None
    return float(mannwhitneyu(new, old, alternative="two-sided").pvalue)


def add_scaling(points):
    """Fills speedup and efficiency of every point in place, against the
    1-thread point of the same program, size and width (left None when there
    is none or either time is 0)."""
    ones = {}
    for p in points:
        if p.get("threads") == 1 and p.get("time_median_ms"):
            ones[_scaling_key(p)] = p["time_median_ms"]
    for p in points:
        base = ones.get(_scaling_key(p))
        mid = p.get("time_median_ms")
        if base and mid and p.get("threads", 0) >= 1:
            p["speedup"] = base / mid
            p["efficiency"] = p["speedup"] / p["threads"]
        else:
            p["speedup"] = None
            p["efficiency"] = None


def _scaling_key(p):
    return (p.get("program"), p.get("n"), p.get("rows"), p.get("inner"),
            p.get("cols"), p.get("width"), p.get("values"), p.get("pin"))
