# SPDX-License-Identifier: BSD-3-Clause
"""The plots on points made by hand: sizes, and times whose bars end a
rounding error inside the median."""

import os
import struct

from sweeplib import plots, stats


def _point(program, n, threads, width, times):
    low, mid, high = min(times), sorted(times)[len(times) // 2], max(times)
    return {"program": program, "n": n, "rows": n, "inner": n, "cols": n,
            "threads": threads, "width": width, "ranks": None, "verdict": "PASS",
            "time_min_ms": low, "time_median_ms": mid, "time_max_ms": high,
            "gflops": stats.gflops(n, n, n, mid), "gflops_best": stats.gflops(n, n, n, low),
            "speedup": 1.0 if threads == 1 else 1.5, "schedule_bound": None}


DOC = {"machine": {"processor": "test", "cores": 2}, "build": {}, "date": "today",
       "sweep": {"values": "int", "seed": 1}, "peak": {"by_threads": {"1": 50.0}}}


def test_plots_draw_when_the_median_is_the_maximum(tmp_path):
    # 256^3 at 1.7 ms: gflops * median / max rounds above gflops.
    points = [_point(p, 256, t, w, [1.5, 1.7, 1.7]) for p in ("vantor_sse", "vantor_blas")
              for t in (1, 2) for w in (16, 32)]
    for path in plots.draw_all(points, DOC, str(tmp_path), dpi=100):
        with open(path, "rb") as f:
            head = f.read(24)
        width, height = struct.unpack(">II", head[16:24])
        assert head[:8] == b"\x89PNG\r\n\x1a\n" and width >= 1600 and height > 300
        assert os.path.getsize(path) > 10000
