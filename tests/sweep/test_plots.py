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


PEAK = {"lines": [{"isa": "sse2", "threads": 1, "gflops": 50.0},
                  {"isa": "avx2", "threads": 1, "gflops": 100.0},
                  {"isa": "sse2", "threads": 4, "gflops": 200.0},
                  {"isa": "avx2", "threads": 4, "gflops": 400.0}],
        "by_threads": {"1": 100.0, "4": 400.0},
        "isa_by_threads": {"1": "avx2", "4": "avx2"}}


# A sweep's results made by hand: three programs, N 256 and 512, 1 and 4
# threads, widths 16-128, placed under the ceilings of test_roofline's
# vantor_stream output.
def _results():
    from test_roofline import STREAM
    from sweeplib import roofline
    points = []
    for program, scale in (("vantor_sse", 1.0), ("vantor_micro", 3.0),
                           ("vantor_blas", 4.0)):
        for n in (256, 512):
            for t in (1, 4):
                for w in (16, 32, 64, 128):
                    ms = (n / 256.0) ** 3 * 20.0 / scale / t * (1.0 + 16.0 / w)
                    p = _point(program, n, t, w, [ms * 0.98, ms, ms * 1.05])
                    p["speedup"] = float(t) * 0.9
                    p["schedule_bound"] = float(min(t, n // w))
                    points.append(p)
    doc = dict(DOC, ceilings=roofline.parse(STREAM),
               peak=PEAK,
               rounds=[{"load_before": [1.5, 1, 1], "load_after": [2.25, 1, 1]}],
               provenance={"env": {"VANTOR_ISA": None}})
    doc["sweep"] = dict(DOC["sweep"], pin="0-3")
    roofline.annotate(points, doc["ceilings"], doc["peak"])
    return points, doc


def test_each_panel_holds_its_own_thread_count_only():
    points, doc = _results()
    panels = plots.roofline_panels(points, doc)
    assert sorted(panels) == [1, 4]
    for t, panel in panels.items():
        mine = {(p["program"], p["n"], p["width"], p["gflops"]) for p in points
                if p["threads"] == t and p["roofline"]}
        assert {(x[0], x[1], x[2], x[4]) for x in panel["points"]} == mine
        assert panel["peaks"] == {1: {"sse2": 50.0, "avx2": 100.0},
                                  4: {"sse2": 200.0, "avx2": 400.0}}[t]
        assert panel["ceilings"]["L2"] == {1: 98.58, 4: 350.55}[t]
    # vantor_blas has no model: it is on no roofline.
    assert not any(x[0] == "vantor_blas" for pn in panels.values() for x in pn["points"])
    for (n, t), series in plots.gflops_panels(points).items():
        for name, line in series.items():
            assert [x[1] for x in line] == [p["gflops"] for p in sorted(
                (p for p in points if (p["program"], p["n"], p["threads"]) == (name, n, t)),
                key=lambda p: p["width"])]
    for t, series in plots.by_n_panels(points).items():
        for name, line in series.items():
            best = {n: min(p["time_median_ms"] for p in points if p["program"] == name
                           and p["threads"] == t and p["n"] == n) for n in (256, 512)}
            assert [(x[0], x[2]) for x in line] == sorted(best.items())


def test_titles_name_pin_kernel_path_and_load():
    points, doc = _results()
    doc["kernel_paths"] = {"vantor_micro": {"path": "avx2", "how": "default"}}
    assert plots.title_line(doc) == \
        "--pin 0-3; kernel paths vantor_micro avx2; load 1.5-2.2"
    doc["kernel_paths"] = {"vantor_micro": {"path": "sse2", "how": "VANTOR_ISA"}}
    assert "kernel paths vantor_micro sse2 (VANTOR_ISA)" in plots.title_line(doc)


def test_log_axes_fit_the_data_with_labelled_minor_ticks():
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots()
    ax.set_yscale("log")
    low, high = plots.log_axis(ax.yaxis, 3.0, 70.0)
    assert 2.4 < low < 3.0 and 70.0 < high < 90.0
    ax.set_ylim(low, high)
    fig.canvas.draw()
    labels = {t.get_text() for t in ax.yaxis.get_minorticklabels() if t.get_text()}
    assert {"5", "20", "50"} <= labels
    plt.close(fig)


def test_all_four_plots_drawn_from_fixture_results(tmp_path):
    points, doc = _results()
    # A best time of 0.0 ms has no rate; this is the best width at its N.
    next(p for p in points if (p["program"], p["n"], p["threads"], p["width"]) ==
         ("vantor_sse", 256, 1, 128)).update(time_min_ms=0.0, gflops_best=None)
    paths = plots.draw_all(points, doc, str(tmp_path), dpi=100)
    assert [os.path.basename(p) for p in paths] == list(plots.NAMES)
    for path in paths:
        with open(path, "rb") as f:
            head = f.read(24)
        width, height = struct.unpack(">II", head[16:24])
        assert head[:8] == b"\x89PNG\r\n\x1a\n" and width >= 1600 and height > 300
        assert os.path.getsize(path) > 10000
