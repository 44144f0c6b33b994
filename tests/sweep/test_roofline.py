# SPDX-License-Identifier: BSD-3-Clause
"""The traffic model against sizes worked by hand, vantor_stream's lines
read and refused, and each point's place under the ceilings."""

import pytest

from sweeplib import intensity, roofline

SSE = intensity.KERNELS["vantor_sse"]
MICRO = intensity.KERNELS["vantor_micro"]

# vantor_stream 4 on this machine's shape (private 32 KiB L1 and 512 KiB
# L2, one 32 MiB L3 shared by 15 processors).
STREAM = """\
cache level=1 type=Data size=32768 shared_cpus=0
cache level=2 type=Unified size=524288 shared_cpus=0
cache level=3 type=Unified size=33554432 shared_cpus=0-14
read level=L1 threads=1 bytes=24576 isa=avx2 174.61 GB/s
readwrite level=L1 threads=1 bytes=24576 isa=avx2 204.95 GB/s
read level=L2 threads=1 bytes=393216 isa=avx2 98.58 GB/s
readwrite level=L2 threads=1 bytes=393216 isa=avx2 93.14 GB/s
read level=L3 threads=1 bytes=25165824 isa=avx2 42.96 GB/s
readwrite level=L3 threads=1 bytes=25165824 isa=avx2 37.26 GB/s
read level=memory threads=1 bytes=536870912 isa=avx2 22.17 GB/s
readwrite level=memory threads=1 bytes=536870912 isa=avx2 18.10 GB/s
triad level=memory threads=1 bytes=536870912 isa=plain 28.48 GB/s
read level=L1 threads=4 bytes=24576 isa=avx2 694.63 GB/s
readwrite level=L1 threads=4 bytes=24576 isa=avx2 814.41 GB/s
read level=L2 threads=4 bytes=393216 isa=avx2 350.55 GB/s
readwrite level=L2 threads=4 bytes=393216 isa=avx2 295.03 GB/s
read level=L3 threads=4 bytes=6291456 isa=avx2 279.17 GB/s
readwrite level=L3 threads=4 bytes=6291456 isa=avx2 179.90 GB/s
read level=memory threads=4 bytes=134217728 isa=avx2 57.16 GB/s
readwrite level=memory threads=4 bytes=134217728 isa=avx2 54.39 GB/s
triad level=memory threads=4 bytes=134217728 isa=plain 60.14 GB/s
"""


def _bytes(rows, inner, cols, width, capacity, kernel=SSE, workers=1):
    return intensity.level_bytes(rows, inner, cols, width, capacity, kernel, workers)


# (rows, inner, cols, width, capacity, kernel, workers) -> A, B, C, packing
# bytes, worked by hand from the rules in intensity.py (e = 4).
CASES = [
    # One 32 x 32 block, 4096 bytes each, in 1 MiB: everything once, C read
    # and written.
    ((32, 32, 32, 32, 1 << 20, SSE, 1), (4096, 4096, 8192, 0)),
    # One block row, 32 x 128 by 128 x 128 in 64 KiB: the blocks fit, B
    # (65536) with a C row (16384) and an A block does not, so B streams
    # once for the one block row; the C row (16384) stays: 2 |C|.
    ((32, 128, 128, 32, 65536, SSE, 1), (16384, 65536, 32768, 0)),
    # The same in 16 KiB: the C row no longer stays with an A and a B
    # block (24576 > 16384): revisited for each of the 4 K, read and written.
    ((32, 128, 128, 32, 16384, SSE, 1), (16384, 65536, 2 * 4 * 16384, 0)),
    # Four block rows on four workers, all of B fits: once per worker.
    ((128, 32, 32, 32, 1 << 20, SSE, 4), (16384, 4 * 4096, 2 * 16384, 0)),
    # The same on one worker: B once.
    ((128, 32, 32, 32, 1 << 20, SSE, 1), (16384, 4096, 2 * 16384, 0)),
    # A cache smaller than a block: one 64 x 64 block (16384 bytes) in
    # 32 KiB. sse walks the B block again for each of its 16 strips of 4
    # rows; micro walks A again for each of 4 panels of 16 columns and
    # copies B once (written and read back).
    ((64, 64, 64, 64, 32768, SSE, 1), (16384, 16 * 16384, 32768, 0)),
    ((64, 64, 64, 64, 32768, MICRO, 1), (4 * 16384, 16384, 32768, 32768)),
    # micro's copy of B counts towards the fit: 3 blocks fit 49152, 4 do
    # not.
    ((64, 64, 64, 64, 49152, MICRO, 1), (4 * 16384, 16384, 32768, 32768)),
    ((64, 64, 64, 64, 49152, SSE, 1), (16384, 16384, 32768, 0)),
    # Edge blocks: N 40 at width 32 is 2 x 2 blocks of 32 and 8; the
    # blocks of a call are full-sized (3 x 4096 bytes) against 16 KiB; B
    # (6400) with a C row of 32 x 40 (5120) and an A block fits, C row
    # stays.
    ((40, 40, 40, 32, 16384, SSE, 1), (6400, 6400, 12800, 0)),
]


@pytest.mark.parametrize("args,expected", CASES)
def test_level_bytes_against_hand_worked_cases(args, expected):
    got = _bytes(*args)
    assert (got["a"], got["b"], got["c"], got["pack"]) == expected


def test_intensity_of_one_block_counts_a_b_and_c():
    point = {"rows": 32, "inner": 32, "cols": 32, "width": 32, "threads": 1}
    caches = [{"level": 1, "size": 1 << 20, "sharing": 1}]
    m = intensity.model(point, caches, SSE)
    assert m["flops"] == 65536
    # 4096 A + 4096 B + 8192 C bytes between L1 and memory.
    assert m["levels"]["memory"]["bytes"] == 16384
    assert m["levels"]["memory"]["intensity"] == 4.0
    # sse's 4 x 4 tile: 8 elements (32 bytes) for 32 FLOP.
    assert m["levels"]["L1"]["intensity"] == 1.0
    # micro's 6 x 16 tile, 22 elements for 192 FLOP, and its copy of the
    # one B block, read and written: 2 x 4096 bytes.
    m = intensity.model(point, caches, MICRO)
    assert m["levels"]["L1"]["bytes"] == pytest.approx(65536 * 22 * 4 / 192 + 8192)
    assert intensity.model(dict(point, rows=0), caches, SSE) is None
    assert intensity.model(point, caches, None) is None


def test_the_workers_that_get_block_rows():
    table = {(10, 1): 1, (10, 4): 4, (10, 6): 5, (5, 4): 3, (3, 8): 3, (0, 4): 0}
    for (rows, threads), workers in table.items():
        assert intensity.workers_with_rows(rows, threads) == workers


def test_each_level_is_served_by_the_next_and_shared_levels_are_split():
    caches = roofline.parse(STREAM)["caches"]
    assert intensity.shares(caches, 1) == [
        ("L2", 32768), ("L3", 524288), ("memory", 33554432)]
    assert intensity.shares(caches, 4) == [
        ("L2", 32768), ("L3", 524288), ("memory", 33554432 // 4)]
    # More threads than share the cache: split among those that do.
    assert intensity.shares(caches, 20)[-1] == ("memory", 33554432 // 15)


def test_stream_lines_are_read():
    c = roofline.parse(STREAM)
    assert c["caches"][2] == {"level": 3, "type": "Unified", "size": 33554432,
                              "sharing": 15}
    assert len(c["lines"]) == 18
    assert c["lines"][0] == {"kind": "read", "level": "L1", "threads": 1,
                             "bytes": 24576, "isa": "avx2", "gbps": 174.61}
    assert roofline.levels(c) == ["L1", "L2", "L3", "memory"]
    # A level's ceiling is the better of its read and read-write streams at
    # that working set and thread count, never the triad.
    assert roofline.ceiling(c, "L1", 1) == 204.95
    assert roofline.ceiling(c, "L2", 1) == 98.58
    assert roofline.ceiling(c, "L3", 4) == 279.17
    assert roofline.ceiling(c, "memory", 1) == 22.17
    assert roofline.ceiling(c, "memory", 1, kinds=("triad",)) == 28.48
    assert roofline.ceiling(c, "memory", 2) is None


GOOD = STREAM.splitlines()


@pytest.mark.parametrize("lines,why", [
    ([], "no cache line"),
    (GOOD[:3], "no measurement line"),
    (GOOD[:3] + ["read level=L1 threads=1 bytes=24576 isa=avx2 174.6 GB/s"], "line 4"),
    (GOOD[:3] + ["read level=L1 threads=1 bytes=24576 isa=avx2 174.61 GB/s "], "line 4"),
    (GOOD[:3] + ["write level=L1 threads=1 bytes=24576 isa=avx2 174.61 GB/s"], "line 4"),
    (GOOD[:3] + ["read level=L1 threads=1 isa=avx2 174.61 GB/s"], "line 4"),
    (GOOD[:3] + ["read level=L1 threads=1 bytes=24576 isa=avx2 174.61 MB/s"], "line 4"),
    (GOOD[:3] + ["read level=L4 threads=1 bytes=24576 isa=avx2 1.00 GB/s"], "no cache at L4"),
    (GOOD[:3] + ["read level=L1 threads=1 bytes=65536 isa=avx2 1.00 GB/s"], "do not fit L1"),
    (GOOD[:3] + ["read level=L2 threads=4 bytes=600000 isa=avx2 1.00 GB/s"], "do not fit L2"),
    (GOOD[:3] + ["read level=L1 threads=1 bytes=24576 isa=avx2 0.00 GB/s"], "no bandwidth"),
    (GOOD[:4] + GOOD[3:4], "a second time"),
    (GOOD[:4] + GOOD[:1], "a cache after"),
    (GOOD[:1] + GOOD[:1], "a second cache"),
    (["cache level=1 type=Data size=32768 shared_cpus=3-1"] + GOOD[3:4], "backwards"),
    (["cache level=1 type=Instruction size=32768 shared_cpus=0"], "line 1"),
])
def test_malformed_stream_output_is_refused(lines, why):
    with pytest.raises(roofline.CeilingError, match=why):
        roofline.parse("".join(line + "\n" for line in lines))


def test_merged_runs_keep_the_better_figure():
    a = roofline.parse(STREAM)
    b = roofline.parse(STREAM.replace("22.17", "25.00").replace("42.96", "40.00"))
    m = roofline.merge([a, b])
    assert roofline.ceiling(m, "memory", 1) == 25.00
    assert roofline.ceiling(m, "L3", 1) == 42.96
    assert len(m["lines"]) == 18


def _point(program, threads, width, gflops, n=2048):
    return {"program": program, "rows": n, "inner": n, "cols": n, "n": n,
            "width": width, "threads": threads, "ranks": None, "gflops": gflops,
            "verdict": "PASS"}


def _peak(sse2, avx2):
    """vantor_peak's lines: these rates on 1 thread, four times them on 4."""
    return {"lines": [{"isa": isa, "threads": t, "gflops": rate * t}
                      for isa, rate in (("sse2", sse2), ("avx2", avx2)) for t in (1, 4)]}


def test_each_level_is_held_against_its_own_ceiling():
    c = roofline.parse(STREAM)
    for threads in (1, 4):
        r = roofline.place(_point("vantor_sse", threads, 64, 10.0), c, _peak(1e3, 1e3))
        for name, level in r["levels"].items():
            assert level["ceiling_gbps"] == roofline.ceiling(c, name, threads), name
            assert level["attainable_gflops"] == pytest.approx(
                level["ceiling_gbps"] * level["intensity"])


def test_the_bound_is_the_lowest_ceiling_and_its_share():
    c = roofline.parse(STREAM)
    # vantor_split's 1 x 1 tile: 8 bytes from L1 for 2 FLOP, 0.25 FLOP/byte
    # under L1's 204.95 GB/s: 51.24 GFLOP/s, below its scalar ceiling, a
    # quarter of the 4-lane sse2 peak of 400.
    r = roofline.place(_point("vantor_split", 1, 16, 5.0), c, _peak(400.0, 800.0))
    assert r["bound_by"] == "L1"
    assert r["bound_gflops"] == pytest.approx(204.95 * 0.25)
    assert r["pct_of_bound"] == pytest.approx(100 * 5.0 / (204.95 * 0.25))
    assert r["placed_at"] == "L1" and r["intensity"] == 0.25
    # A low peak bounds everything; the point sits at its tightest level.
    r = roofline.place(_point("vantor_split", 1, 16, 5.0), c, _peak(40.0, 800.0))
    assert (r["bound_by"], r["bound_gflops"], r["pct_of_bound"]) == ("compute", 10.0, 50.0)
    assert r["placed_at"] == "L1"
    # vantor_sse is held to the sse2 peak, vantor_micro to the avx2 one, or
    # to sse2 on that path.
    assert roofline.place(_point("vantor_sse", 1, 64, 5.0), c, _peak(20.0, 800.0))[
        "compute_gflops"] == 20.0
    assert roofline.place(_point("vantor_micro", 1, 64, 5.0), c, _peak(20.0, 30.0))[
        "compute_gflops"] == 30.0
    assert roofline.place(_point("vantor_micro", 1, 64, 5.0), c, _peak(20.0, 30.0),
                          "sse2")["compute_gflops"] == 20.0
    # No model for a library's own schedule, nor for a rank count.
    assert roofline.place(_point("vantor_blas", 1, 16, 5.0), c, _peak(1, 1)) is None
    assert roofline.place(dict(_point("vantor_sse", 1, 16, 5.0), ranks=2), c,
                          _peak(1, 1)) is None


def test_annotate_and_the_summary_table():
    c = roofline.parse(STREAM)
    points = [_point("vantor_sse", 1, 64, 8.0), _point("vantor_blas", 1, 64, 80.0),
              _point("vantor_micro", 4, 256, 90.0), _point("vantor_micro", 4, 1024, 90.0)]
    roofline.annotate(points, c, _peak(50.0, 100.0))
    assert points[1]["roofline"] is None
    assert points[2]["roofline"]["bound_by"] == "compute"
    assert points[2]["roofline"]["pct_of_bound"] == pytest.approx(22.5)
    # Two block rows of 1024 on 4 threads: 2 workers, half the peak.
    assert points[3]["roofline"]["workers"] == 2
    assert points[3]["roofline"]["compute_gflops"] == 200.0
    text = "\n".join(roofline.table(points))
    assert "| vantor_micro | 2048 | 4 | 256 | 90.00 | compute | 400.00 | 22.5 |" in text
    assert "vantor_blas" not in text


def test_records_with_attributes_are_annotated_too():
    class Record:
        def __init__(self, **fields):
            self.__dict__.update(fields)
    c = roofline.parse(STREAM)
    r = Record(**_point("vantor_sse", 1, 64, 8.0))
    roofline.annotate([r], c, _peak(50.0, 100.0))
    assert r.roofline["compute_gflops"] == 50.0
    assert "| vantor_sse | 2048 | 1 | 64 |" in "\n".join(roofline.table([r]))
    # The sweep's own records keep it in their declared field, which
    # results.json writes.
    from sweeplib.records import Point
    p = Point(program="vantor_sse", path="x", n=2048, rows=2048, inner=2048, cols=2048,
              values="int", seed=1, threads=1, width=64, verdict="PASS", gflops=8.0)
    roofline.annotate([p], c, _peak(50.0, 100.0))
    assert p.roofline["compute_gflops"] == 50.0
    assert p.to_json()["roofline"]["bound_by"] == "compute"
    assert "| vantor_sse | 2048 | 1 | 64 |" in "\n".join(roofline.table([p]))
