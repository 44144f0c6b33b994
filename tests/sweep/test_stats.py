# SPDX-License-Identifier: BSD-3-Clause
"""Statistics, the schedule bound, the float check bound and the verdicts."""

import math

import numpy
import pytest

from sweeplib import stats

# rows, width, threads -> speedup bound, block_row_num, chunk
SCHEDULE = [
    (64, 16, 1, 1.0, 4, 4),
    (64, 16, 2, 2.0, 4, 2),
    (64, 16, 3, 2.0, 4, 2),       # shares 2, 2, 0
    (64, 16, 4, 4.0, 4, 1),
    (64, 16, 8, 4.0, 4, 1),       # more workers than block rows
    (1000, 64, 3, 16 / 6, 16, 6),  # 16 block rows, the last one short
    (1000, 64, 4, 4.0, 16, 4),
    (37, 8, 13, 5.0, 5, 1),
    (512, 128, 8, 4.0, 4, 1),
    (2048, 16, 6, 128 / 22, 128, 22),
]


@pytest.mark.parametrize("rows,width,threads,bound,block_rows,chunk", SCHEDULE)
def test_schedule_bound(rows, width, threads, bound, block_rows, chunk):
    assert stats.schedule_bound(rows, width, threads) == \
        (pytest.approx(bound), block_rows, chunk)


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 7, 13, 64])
def test_schedule_bound_is_rows_over_the_largest_share(threads):
    # Independent of the formula: deal out block rows in contiguous runs
    # of ceil(n / p), as the workers take them, and time the largest.
    for block_rows in range(1, 40):
        run = -(-block_rows // threads)
        shares = [max(0, min(block_rows, (i + 1) * run) - i * run)
                  for i in range(threads)]
        assert sum(shares) == block_rows
        bound, _, _ = stats.schedule_bound(block_rows * 8, 8, threads)
        assert bound == pytest.approx(block_rows / max(shares))
        assert bound <= min(threads, block_rows)


# A last-level cache of 32 MiB: B of N 2048 (16 MiB) takes half of it.
LLC = 32 << 20

# rows, width, threads, schedule, cols, inner, last-level cache bytes ->
# bound, block_row_num, chunk
SCHEDULES = [
    (4096, 256, 15, "rows", 4096, None, LLC, 8.0, 16, 2),
    (4096, 256, 15, "tiles", 4096, None, LLC, 256 / 18, 16, 18),
    (4096, 256, 15, "strips", 4096, None, LLC, 4096 / 276, 16, 276),
    (4096, 256, 15, "guided", 4096, None, LLC, 4096 / 274, 16, 274),
    (4096, 128, 15, "tiles", 4096, None, LLC, 1024 / 69, 32, 69),
    (2048, 256, 15, "strips", 2048, None, LLC, 2048 / 138, 8, 138),
    (100, 16, 3, "tiles", 40, None, LLC, 21 / 7, 7, 7),      # 7 x 3 blocks
    (10, 4, 3, "strips", 10, None, LLC, 10 / 6, 3, 6),       # 6, 4, none
    (100, 16, 16, "guided", 100, None, LLC, 100 / 12, 7, 12),  # the least run
    (10, 4, 3, "guided", 10, None, LLC, 1.0, 3, 10),         # under a least run
    (2048, 256, 1, "guided", 2048, None, None, 1.0, 8, 2048),
    # B of 64 MiB, past half the cache: runs of 16 grains at least; with
    # the cache unknown, the smaller least run.
    (1000, 256, 15, "guided", 4096, 4096, LLC, 1000 / 96, 4, 96),
    (1000, 256, 15, "guided", 4096, 4096, None, 1000 / 67, 4, 67),
    # auto: rows on one thread, cache or none.
    (64, 16, 1, "auto", 64, None, LLC, 1.0, 4, 4),
    (64, 16, 1, "auto", 64, None, None, 1.0, 4, 4),
    # guided where the copy of B takes at most half the cache, even where
    # the threads divide the block rows.
    (2048, 256, 15, "auto", 2048, None, LLC, 2048 / 137, 8, 137),  # just half
    (64, 16, 4, "auto", 64, None, LLC, 4.0, 4, 16),
    (4096, 256, 15, "auto", 4096, 256, LLC, 4096 / 274, 16, 274),  # B 4 MiB
    # Past half: rows where the threads divide the block rows, else strips.
    (2048, 256, 15, "auto", 2048, None, LLC - 1, 2048 / 138, 8, 138),
    (2048, 256, 8, "auto", 2048, None, LLC - 1, 8.0, 8, 1),
    (4096, 256, 15, "auto", 4096, None, LLC, 4096 / 276, 16, 276),
    (4096, 256, 8, "auto", 4096, None, LLC, 8.0, 16, 2),     # 8 divides 16: rows
    (256, 64, 3, "auto", 2048, 4096, LLC, 256 / 90, 4, 90),  # B 32 MiB, A 4 MiB
    # Without the cache the choice past one thread is unknown: no bound.
    (4096, 256, 15, "auto", 4096, None, None, None, 16, None),
    (4096, 256, 8, "auto", 4096, None, None, None, 16, None),
]


@pytest.mark.parametrize(
    "rows,width,threads,schedule,cols,inner,llc,bound,block_rows,chunk", SCHEDULES)
def test_schedule_bound_of_each_schedule(rows, width, threads, schedule, cols, inner,
                                         llc, bound, block_rows, chunk):
    assert stats.schedule_bound(rows, width, threads, schedule, cols, inner, llc) == \
        (bound if bound is None else pytest.approx(bound), block_rows, chunk)


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 7, 13, 15, 64])
def test_strips_bound_is_rows_over_the_largest_share(threads):
    # Deal out grains of six rows in contiguous runs of ceil(g / p), the
    # last grain short, and time the largest, independent of the formula.
    for rows in range(1, 200, 7):
        grains = [min(6, rows - 6 * g) for g in range(-(-rows // 6))]
        run = -(-len(grains) // threads)
        shares = [sum(grains[i * run:(i + 1) * run]) for i in range(threads)]
        assert sum(shares) == rows
        bound, _, _ = stats.schedule_bound(rows, 8, threads, "strips")
        assert bound == pytest.approx(rows / max(shares))
        assert bound <= threads


@pytest.mark.parametrize("threads", [1, 2, 3, 5, 7, 13, 15, 64])
def test_guided_bound_is_never_below_a_run(threads):
    # Let the workers claim runs from one counter as they finish, each
    # claim max(2, floor(left / (2 p))) grains, for the tile heights of the
    # paths (6 and 12 rows), the least loaded worker claiming next, and
    # time the largest share: no run does better than the bound.
    for height in (6, 12):
        for rows in list(range(1, 200, 7)) + [1000, 4096]:
            grains = [min(height, rows - height * g)
                      for g in range(-(-rows // height))]
            loads = [0] * threads
            taken = 0
            while taken < len(grains):
                left = len(grains) - taken
                claim = min(left, max(2, left // (2 * threads)))
                worker = loads.index(min(loads))
                loads[worker] += sum(grains[taken:taken + claim])
                taken += claim
            assert sum(loads) == rows
            bound, _, _ = stats.schedule_bound(rows, 8, threads, "guided")
            assert rows / max(loads) <= bound * (1 + 1e-12)
            assert bound <= threads


def test_schedule_of_reads_vantor_schedule_for_vantor_micro_only():
    assert stats.schedule_of("vantor_micro", {}) == "auto"
    assert stats.schedule_of("vantor_micro", {"VANTOR_SCHEDULE": ""}) == "auto"
    assert stats.schedule_of("/x/vantor_micro", {"VANTOR_SCHEDULE": "tiles"}) \
        == "tiles"
    assert stats.schedule_of("vantor_micro", {"VANTOR_SCHEDULE": "guided"}) == "guided"
    assert stats.schedule_of("vantor_sse", {"VANTOR_SCHEDULE": "tiles"}) == "rows"


def test_schedule_bound_does_not_apply_without_workers():
    assert stats.schedule_bound(64, 16, 0) == (None, None, None)


def test_time_statistics_and_rate():
    s = stats.time_stats([12.0, 10.0, 11.0, 30.0])
    assert s == {"time_min_ms": 10.0, "time_median_ms": 11.5,
                 "time_max_ms": 30.0, "spread": pytest.approx(20.0 / 11.5)}
    assert stats.time_stats([0.0, 0.0])["spread"] is None
    assert stats.gflops(1000, 1000, 1000, 1000.0) == pytest.approx(2.0)
    assert stats.gflops(100, 200, 300, 1.2) == pytest.approx(2 * 6e6 / 1.2e-3 / 1e9)
    assert stats.gflops(64, 64, 64, 0.0) is None


def test_scaling_against_the_one_thread_point():
    from sweeplib import judge
    points = [_pt(program="p", n=8, width=4, threads=1, time_median_ms=8.0),
              _pt(program="p", n=8, width=4, threads=2, time_median_ms=5.0),
              _pt(program="p", n=8, width=2, threads=2, time_median_ms=1.0),
              _pt(program="q", n=8, width=4, threads=4, time_median_ms=2.0)]
    judge.add_scaling(points)
    assert [(p.speedup, p.efficiency) for p in points] == \
        [(1.0, 1.0), (1.6, 0.8), (None, None), (None, None)]


def _products(a, b):
    """C in single precision in several orders: k ascending with each
    product and sum rounded (the vector kernel), k descending, and double
    multiply-adds rounded every step (the scalar kernel)."""
    f = numpy.float32
    up = numpy.zeros((a.shape[0], b.shape[1]), f)
    for k in range(a.shape[1]):
        up = (up + (a[:, k, None] * b[None, k, :]).astype(f)).astype(f)
    down = numpy.zeros_like(up)
    for k in reversed(range(a.shape[1])):
        down = (down + (a[:, k, None] * b[None, k, :]).astype(f)).astype(f)
    split = numpy.zeros_like(up)
    for k in range(a.shape[1]):
        split = (split.astype(numpy.float64)
                 + a[:, k, None].astype(numpy.float64) * b[None, k, :]).astype(f)
    return up, down, split


@pytest.mark.parametrize("rows,inner,cols,spread", [
    (1, 1, 1, 0), (7, 13, 5, 0), (32, 64, 32, 0), (16, 257, 16, 0),
    (24, 100, 24, 20),  # magnitudes 2^-20 .. 2^20
])
def test_float_bound_holds_for_single_precision_products(rows, inner, cols, spread):
    rng = numpy.random.default_rng(rows * 1000 + inner)

    def values(shape):
        # vantor_gen's grid: uniform on [-1, 1) in steps of 2^-23, scaled.
        x = (rng.integers(-2 ** 23, 2 ** 23, shape) * 2.0 ** -23)
        return (x * 2.0 ** rng.integers(-spread, spread + 1, shape)).astype(numpy.float32)

    a, b = values((rows, inner)), values((inner, cols))
    exact = a.astype(numpy.float64) @ b.astype(numpy.float64)
    reference = exact.astype(numpy.float32)
    s = float(numpy.abs(a.astype(numpy.float64)).sum(axis=0)
              @ numpy.abs(b.astype(numpy.float64)).sum(axis=1))
    bound = stats.float_check_bound(inner, s)
    for c in _products(a, b) + ((a @ b).astype(numpy.float32),):
        check = float(numpy.abs((c - reference).astype(numpy.float32))
                      .astype(numpy.float64).sum())
        assert check <= bound
    # The bound is of the size of the worst case, not of a wrong result.
    assert bound < (inner + 3) * 2.0 ** -24 * s * 1.01


@pytest.mark.parametrize("values,checks,bound,verdict,message", [
    ("int", [0.0, 0.0], 0.0, "PASS", ""),
    ("int", [0.0, 1.0], 0.0, "FAIL", "run 2: check result 1.0, not 0.0"),
    ("int", [0.1], 5.0, "FAIL", "run 1: check result 0.1, not 0.0"),  # exact, bound or not
    ("float", [2.0, 2.05], 2.0, "PASS", ""),  # within the rounding of 0.1
    ("float", [2.1], 2.0, "FAIL", "run 1: check result 2.1 is above the bound 2"),
    # A NaN after a larger finite result is still named, not hidden by max().
    ("float", [3.0, math.nan, 0.0], 1e9, "FAIL", "run 2: check result is NaN"),
    ("int", [0.0, math.nan], 0.0, "FAIL", "run 2: check result is NaN"),
    ("float", [math.inf], 1e9, "FAIL", "run 1: check result inf is above"),
    ("int", [-5.0], 0.0, "FAIL", "run 1: check result -5.0 is negative"),
    ("float", [0.0, -0.1], 1e9, "FAIL", "run 2: check result -0.1 is negative"),
])
def test_verdicts(values, checks, bound, verdict, message):
    got, why = stats.verdict(values, checks, bound)
    assert got == verdict
    assert why.startswith(message), why


def test_worst_check_keeps_nan_and_negative():
    assert math.isnan(stats.worst_check([5.0, math.nan, 1.0]))
    assert stats.worst_check([0.0, -5.0, 3.0]) == -5.0
    assert stats.worst_check([1.0, 4.0, 2.0]) == 4.0


def test_paired_ratios_pair_rounds():
    point = {"round_times_ms": {"1": 10.0, "2": 20.0, "3": 5.0}}
    blas = {"round_times_ms": {"1": 5.0, "2": 5.0, "4": 1.0}}
    assert stats.paired_ratios(point, blas) == [0.5, 0.25]  # rounds 1 and 2 only
    assert stats.ratio_stats([0.5, 0.25, 1.0]) == {"median": 0.5, "min": 0.25, "max": 1.0}
    assert stats.paired_ratios({"round_times_ms": {"1": 0.0}},
                               {"round_times_ms": {"1": 1.0}}) == []


def test_mann_whitney():
    assert stats.mann_whitney([1.0] * 5, [1.0] * 5) is None  # nothing to tell apart
    assert stats.mann_whitney([1.0], [2.0]) is None
    assert stats.mann_whitney([1, 2, 3, 4, 5], [6, 7, 8, 9, 10]) == pytest.approx(
        2 / 252)  # exact: the most extreme of C(10, 5) orders, both sides


def test_cost_model_costs_each_program_by_its_own_rate():
    from dataclasses import replace

    from sweeplib.records import Point
    from sweeplib.runner import CostModel
    cost = CostModel(cores=4)
    slow = Point(program="slow", path="slow", n=100, rows=100, inner=100, cols=100,
                 values="int", seed=1, threads=1, width=8)
    fast = replace(slow, program="fast")
    assert cost.left([("s", slow)]) is None  # nothing measured yet
    cost.record("s", slow, 9.0)
    cost.record("f", fast, 1.0)
    assert cost.left([("s", slow), ("f", fast)]) == pytest.approx(10.0)
    # A point not run yet is costed at its own program's rate per unit of work.
    bigger = replace(slow, rows=400)
    work = cost.work(bigger) / cost.work(slow)
    assert cost.estimate("other", bigger) == pytest.approx(9.0 * work)
    assert cost.estimate("other", replace(fast, rows=400)) == pytest.approx(1.0 * work)
    # A program never run is costed at the mean rate of the others.
    assert cost.estimate("x", replace(slow, program="new")) == pytest.approx(5.0)


def _brute_signed_rank_p(d):
    """P(W+ >= observed) by listing every sign assignment of the midranks."""
    import itertools
    ranks = stats.midranks([abs(x) for x in d])
    w = sum(r for r, x in zip(ranks, d) if x > 0)
    live = [r for r, x in zip(ranks, d) if x != 0]
    hits = sum(1 for signs in itertools.product((0, 1), repeat=len(live))
               if sum(r for r, s in zip(live, signs) if s) >= w - 1e-9)
    return hits / 2 ** len(live)


@pytest.mark.parametrize("d,p", [
    ([0.2] * 5, 1 / 32),                      # every round above: 2^-R
    ([0.3, 0.2, 0.1, -0.05, 0.4, 0.5], 2 / 64),  # the smallest below
    ([0.1, 0.1, 0.1], 1 / 8),                 # ties, three rounds
    ([0.1, -0.1, 0.1, -0.1], 11 / 16),         # tied magnitudes both ways
    ([-0.2] * 4, 1.0),
])
def test_signed_rank_p_is_exact(d, p):
    assert stats.signed_rank_p(d) == pytest.approx(p)
    assert stats.signed_rank_p(d) == pytest.approx(_brute_signed_rank_p(d))


def test_rank_sum_p_is_exact_with_ties_at_small_r():
    # Three tied rounds a side, 0.1 ms apart: the most extreme of C(6, 3)
    # splits, so 1/20 one-sided and 0.1 two-sided, never below.
    assert stats.rank_sum_p([10.0] * 3, [10.1] * 3) == pytest.approx(0.05)
    assert stats.mann_whitney([10.0] * 3, [10.1] * 3) == pytest.approx(0.1)
    assert stats.rank_sum_p([10.0, 10.1, 10.0], [10.1, 10.1, 10.0]) > 0.2


def test_holm_steps_down_and_stops_at_the_first_kept():
    levels, rejected = stats.holm([0.01, 0.04, None, 0.03, 0.2], 0.05)
    # Sorted 0.01 < 0.05/4, 0.03 < 0.05/3? no: it stops there.
    assert rejected == [True, False, False, False, False]
    assert levels == [pytest.approx(0.05 / 4), pytest.approx(0.05 / 2), None,
                      pytest.approx(0.05 / 3), pytest.approx(0.05)]
    assert stats.holm([0.001, 0.02], 0.05)[1] == [True, True]
    assert stats.holm([], 0.05) == ([], [])


@pytest.mark.parametrize("family,rounds", [(1, 5), (2, 6), (24, 9), (64, 11)])
def test_rounds_needed_for_the_first_holm_step(family, rounds):
    assert stats.rounds_needed(family, 0.05) == rounds
    assert 2.0 ** -rounds < 0.05 / family <= 2.0 ** -(rounds - 1)


def test_exact_bounds_cover_the_centre_and_tighten_with_rounds():
    ratios = [1.24, 1.26, 1.25, 1.27, 1.23, 1.25, 1.26]
    low, high = stats.exact_bounds(ratios, 0.025)
    assert 1.23 <= low < 1.25 < high <= 1.27
    # Too few rounds to bound at that level: no bound rather than a wrong one.
    assert stats.exact_bounds([1.3, 1.3], 0.05) == (None, None)
    s = stats.paired_slowdown(ratios, 1.05, 0.025)
    assert s["median"] == pytest.approx(1.25) and s["p"] == pytest.approx(2 ** -7)


def _pt(**kw):
    from sweeplib.records import Point
    base = dict(program="vantor_mpi", path="x", n=64, rows=64, inner=64, cols=64,
                values="int", seed=1, threads=1, width=8, run="r")
    base.update(kw)
    return Point(**base)


def test_scaling_is_per_rank_count_and_flags_another_run():
    from sweeplib import judge
    points = [_pt(ranks=1, threads=1, time_median_ms=80.0),
              _pt(ranks=2, threads=1, time_median_ms=40.0),
              _pt(ranks=2, threads=2, time_median_ms=25.0),
              _pt(program="vantor_sse", threads=1, time_median_ms=9.0, run="old"),
              _pt(program="vantor_sse", threads=2, time_median_ms=5.0)]
    judge.add_scaling(points)
    assert [p.speedup for p in points[:3]] == [1.0, 1.0, pytest.approx(1.6)]
    assert points[2].efficiency == pytest.approx(0.8)
    assert points[4].speedup == pytest.approx(1.8)
    assert points[4].flags == ["speedup against the 1-thread point of another run "
                               "of the sweep (old)"]
    assert not any(p.flags for p in points[:3])


# The machine's caches as the sweep's record holds them (sysfs's words).
CACHES = [{"level": "1", "type": "Data", "size": "48K"},
          {"level": "1", "type": "Instruction", "size": "32K"},
          {"level": "2", "type": "Unified", "size": "1024K"},
          {"level": "3", "type": "Unified", "size": "32768K"}]


@pytest.mark.parametrize("caches,llc,bound,chunk", [
    (CACHES, 32 << 20, 2048 / 137, 137),                      # B is half: guided
    (CACHES[:3] + [dict(CACHES[3], size="16M")], 16 << 20, 2048 / 138, 138),
    (CACHES[:3], 1 << 20, 2048 / 138, 138),                   # L2 the last level
    ([dict(c, size=None) for c in CACHES], None, None, None),  # sizes unreadable
    ([], None, None, None),
    (None, None, None, None),                                 # no record at all
])
def test_judge_bounds_auto_by_the_machines_last_level_cache(monkeypatch, caches, llc,
                                                            bound, chunk):
    from sweeplib import judge, machine
    from sweeplib.records import Sweep
    monkeypatch.delenv("VANTOR_SCHEDULE", raising=False)
    record = {} if caches is None else {"caches": caches}
    assert machine.last_level_cache_bytes(record) == llc
    sweep = Sweep(args=None, root="", paths={}, build={}, sets={}, provenance={},
                  provenance_id="", point_provenance={}, todo=[], kept=[],
                  machine=record)
    point = _pt(program="vantor_micro", n=2048, rows=2048, inner=2048, cols=2048,
                threads=15, width=256)
    judge.judge_point(sweep, point)  # no rounds yet: the bound only
    assert (point.schedule_bound, point.block_row_num, point.chunk) == \
        (bound if bound is None else pytest.approx(bound), 8, chunk)
