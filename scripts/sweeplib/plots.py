# SPDX-License-Identifier: BSD-3-Clause
"""The four PNG plots of a sweep, drawn from its passing points.

Every plot is at least 1600 pixels wide, has a title naming the machine, the
build, the values, the --pin list, the kernel path taken and the load while
the rounds ran, gives every program one colour, draws min-max error bars,
fits its axes to the data (with labelled minor ticks on log axes) and keeps
its legend outside the axes, to their right.

Each plot is drawn from panels(): {panel key: [series]}, the data each panel
shows and nothing else, so that what a panel holds can be checked without
reading pixels.
"""

import math
import os
from typing import Any, Dict, List, Sequence, Tuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.ticker import (FuncFormatter, LogLocator, NullLocator,  # noqa: E402
                               ScalarFormatter)

from . import roofline, summary  # noqa: E402
from .constants import BASELINE  # noqa: E402

Doc = Dict[str, Any]

COLORS = {"vantor_sse": "tab:blue", "vantor_split": "tab:orange",
          "vantor_blas": "tab:green", "vantor_micro": "tab:red",
          "vantor_mpi": "tab:purple"}
# Ceiling lines of the roofline, innermost level first.
LEVEL_STYLES = {"L1": ":", "L2": "-.", "L3": "--", "memory": "-"}
MIN_WIDTH_PX = 1600
# Inches right of the panels for the figure's legend.
LEGEND_IN = 2.8
# Markers of the roofline's sizes, in ascending N.
MARKERS = "osD^v<>p*h"
NAMES = ("gflops-vs-block.png", "speedup-vs-threads.png", "time-vs-n.png",
         "roofline.png")


def _plain(p: Any) -> Dict[str, Any]:
    """A point as a dict: a sweep record's fields and its further figures
    (the roofline among them) side by side."""
    if isinstance(p, dict):
        return p
    out = p.to_json()
    out.update(out.pop("extra", None) or {})
    return out


def _good(points: Sequence[Any]) -> List[Dict[str, Any]]:
    return [p for p in map(_plain, points) if p.get("verdict") == "PASS"
            and p.get("time_median_ms")]


def _name(p: Dict[str, Any]) -> str:
    return p["program"] + ("" if p.get("ranks") is None else " %d ranks" % p["ranks"])


def _colors(points: List[Dict[str, Any]]) -> Dict[str, str]:
    names = sorted({_name(p) for p in points})
    spare = iter(c for c in ("tab:brown", "tab:pink", "tab:gray", "tab:olive",
                             "tab:cyan", "black") if c not in COLORS.values())
    out: Dict[str, str] = {}
    for name in names:
        out[name] = COLORS[name] if name in COLORS else next(spare, "black")
    return out


def _figure(rows: int, cols: int, dpi: int, height_per_row: float = 3.6) -> Tuple[Any, Any]:
    width_in = max(MIN_WIDTH_PX / dpi + 0.01, 5.2 * cols + LEGEND_IN)
    fig, axes = plt.subplots(rows, cols, squeeze=False,
                             figsize=(width_in, 1.2 + height_per_row * rows))
    return fig, axes


def kernel_path(doc: Doc) -> str:
    """The paths the programs' kernels took, as the programs ran them
    (results.json's "kernel_paths"): each program that chooses a path with
    the one it took (and "(VANTOR_ISA)" when that chose it), then the
    OpenBLAS kernel of vantor_blas ("(forced)" when the environment chose
    it); an A/B sweep's old build is left out, as from the plots. A sweep
    that recorded none: VANTOR_ISA when it was set, else "?"."""
    paths = {k: v for k, v in (doc.get("kernel_paths") or {}).items()
             if "/" not in k and isinstance(v, dict)}
    if not paths:
        env = ((doc.get("provenance") or {}).get("env") or {}).get("VANTOR_ISA")
        return env + " (VANTOR_ISA)" if env else "?"
    out: List[str] = []
    for name in sorted(paths, key=lambda k: ("corename" in paths[k], k)):
        x = paths[name]
        text = "%s %s" % (name, x.get("path") or "?")
        if x.get("how") == "VANTOR_ISA":
            text += " (VANTOR_ISA)"
        elif x.get("forced_by"):
            text += " (forced)"
        out.append(text)
    return ", ".join(out)


def load_text(doc: Doc) -> str:
    """The least and most 1-minute load average around the rounds."""
    loads = []
    for r in doc.get("rounds") or []:
        for k in ("load_before", "load_after"):
            if r.get(k):
                loads.append(r[k][0])
    return "%.1f-%.1f" % (min(loads), max(loads)) if loads else "?"


def title_line(doc: Doc) -> str:
    pin = (doc.get("sweep") or {}).get("pin")
    return "--pin %s; kernel paths %s; load %s" % (
        pin or "none", kernel_path(doc), load_text(doc))


def _title(fig: Any, doc: Doc, what: str) -> None:
    fig.suptitle("%s\n%s\n%s" % (what, summary.headline(doc), title_line(doc)),
                 fontsize=10)


def _legend(ax: Any, extra: Sequence[Any] = ()) -> None:
    """Adds the panel's labelled lines to the figure's one legend, which
    _save puts right of every panel; a label met twice is kept once."""
    handles, labels = ax.get_legend_handles_labels()
    for h in extra:
        handles.append(h)
        labels.append(h.get_label())
    entries = ax.figure.__dict__.setdefault("_vantor_legend", {})
    for h, label in zip(handles, labels):
        entries.setdefault(label, h)


def _ticks(ax: Any, values: Any) -> None:
    """Tick marks at the grid's own values, written as plain integers."""
    values = sorted(set(values))
    if values:
        ax.set_xticks(values)
        ax.set_xticklabels([str(v) for v in values])
        ax.xaxis.set_minor_locator(NullLocator())


def _number(x: float, _pos: Any = None) -> str:
    if x <= 0:
        return ""
    if x >= 1:
        return "%d" % round(x) if abs(x - round(x)) < 1e-9 * x else "%g" % x
    return "%.3g" % x


def log_axis(axis: Any, low: float, high: float) -> Tuple[float, float]:
    """A log axis over [low, high] with a little margin, its decades and
    the 2 and 5 between them labelled (all of 2-9 labelled when the range
    is under a decade)."""
    low, high = max(low, 1e-12), max(high, low * 1.0001)
    pad = (high / low) ** 0.06 if high > low else 1.2
    lo, hi = low / pad, high * pad
    narrow = hi / lo < 10
    subs = tuple(range(2, 10)) if narrow else (2.0, 5.0)
    axis.set_major_locator(LogLocator(base=10))
    axis.set_major_formatter(FuncFormatter(_number))
    axis.set_minor_locator(LogLocator(base=10, subs=subs))
    axis.set_minor_formatter(FuncFormatter(_number))
    return lo, hi


def _fit_log_y(ax: Any, values: List[Any]) -> None:
    values = [v for v in values if v and v > 0 and math.isfinite(v)]
    if values:
        ax.set_ylim(*log_axis(ax.yaxis, min(values), max(values)))


def _fit_linear_y(ax: Any, values: List[Any]) -> None:
    values = [v for v in values if v is not None and math.isfinite(v)]
    if values:
        low, high = min(values), max(values)
        pad = (high - low) * 0.06 or max(abs(high) * 0.06, 0.1)
        ax.set_ylim(max(0.0, low - pad) if low >= 0 else low - pad, high + pad)
        ax.yaxis.set_major_formatter(ScalarFormatter())


def _save(fig: Any, path: str, dpi: int) -> None:
    entries = fig.__dict__.get("_vantor_legend") or {}
    right = 1.0
    if entries:
        right = 1.0 - LEGEND_IN / fig.get_figwidth()
        fig.legend(list(entries.values()), list(entries.keys()), loc="upper left",
                   bbox_to_anchor=(right + 0.005, 0.88), fontsize=8, framealpha=0.9)
    fig.tight_layout(rect=(0, 0, right, 0.9))
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def _errorbar(ax: Any, xs: List[Any], mids: List[float], lows: List[float],
              highs: List[float], **kw: Any) -> None:
    # Bars computed from times can end a rounding error inside the median.
    ax.errorbar(xs, mids, yerr=[[max(0.0, m - lo) for m, lo in zip(mids, lows)],
                                [max(0.0, hi - m) for m, hi in zip(mids, highs)]],
                capsize=3, markersize=4, linewidth=1.4, **kw)


# ---------------------------------------------------------------- panels


def gflops_panels(points: Sequence[Any]) -> Dict[Any, Dict[str, List[Any]]]:
    """{(N, threads): {program: [(width, median, low, high)]}}."""
    good = [p for p in _good(points) if p.get("gflops") and p.get("gflops_best")]
    out: Dict[Any, Dict[str, List[Any]]] = {}
    for p in good:
        low = p["gflops"] * p["time_median_ms"] / p["time_max_ms"]
        out.setdefault((p["n"], p["threads"]), {}).setdefault(_name(p), []).append(
            (p["width"], p["gflops"], low, p["gflops_best"]))
    for series in out.values():
        for line in series.values():
            line.sort()
    return out


def speedup_panels(points: Sequence[Any]) -> Dict[Any, Dict[int, List[Any]]]:
    """{(program, N): {width: [(threads, speedup, low, high, bound)]}}."""
    out: Dict[Any, Dict[int, List[Any]]] = {}
    for p in _good(points):
        if not p.get("speedup") or p.get("ranks") is not None:
            continue
        low = p["speedup"] * p["time_median_ms"] / p["time_max_ms"]
        high = (p["speedup"] * p["time_median_ms"] / p["time_min_ms"]
                if p["time_min_ms"] else p["speedup"])
        out.setdefault((p["program"], p["n"]), {}).setdefault(p["width"], []).append(
            (p["threads"], p["speedup"], low, high, p.get("schedule_bound")))
    for series in out.values():
        for line in series.values():
            line.sort()
    return out


def by_n_panels(points: Sequence[Any]) -> Dict[int, Dict[str, Any]]:
    """{threads: {program: [(N, width, median ms, min ms, max ms, GFLOP/s,
    lowest GFLOP/s, best GFLOP/s)]}} at the best width of each N."""
    out: Dict[int, Dict[str, Any]] = {}
    for p in _good(points):
        best = out.setdefault(p["threads"], {}).setdefault(_name(p), {})
        if p["n"] not in best or p["time_median_ms"] < best[p["n"]]["time_median_ms"]:
            best[p["n"]] = p
    for t, series in out.items():
        for name, best in series.items():
            series[name] = [
                (n, p["width"], p["time_median_ms"], p["time_min_ms"], p["time_max_ms"],
                 p.get("gflops"),
                 (p.get("gflops") or 0) * p["time_median_ms"] / p["time_max_ms"],
                 # A best time of 0.0 ms (under the report's resolution) has
                 # no rate: the bar ends at the median's.
                 p.get("gflops_best") or p.get("gflops"))
                for n, p in sorted(best.items())]
    return out


def roofline_panels(points: Sequence[Any], doc: Doc) -> Dict[int, Dict[str, Any]]:
    """{threads: {"ceilings": {level: GB/s}, "peaks": {instruction set:
    GFLOP/s}, "points": [(program, N, width, intensity, GFLOP/s,
    bound_by)]}} for every thread count that has a placed point."""
    ceilings = doc.get("ceilings")
    lines = ((doc.get("peak") or {}).get("lines")) or []
    out: Dict[int, Dict[str, Any]] = {}
    for p in _good(points):
        r = p.get("roofline")
        if not r or not r.get("intensity") or not p.get("gflops"):
            continue
        t = p["threads"]
        panel = out.setdefault(t, {
            "ceilings": {level: roofline.ceiling(ceilings, level, t)
                         for level in roofline.levels(ceilings)},
            "peaks": {}, "points": []})
        for x in lines:
            if x["threads"] == t:
                panel["peaks"][x["isa"]] = max(x["gflops"], panel["peaks"].get(x["isa"], 0))
        panel["points"].append((_name(p), p["n"], p["width"], r["intensity"],
                                p["gflops"], r["bound_by"]))
    for panel in out.values():
        panel["ceilings"] = {k: v for k, v in panel["ceilings"].items() if v}
        panel["points"].sort()
    return out


# ---------------------------------------------------------------- drawing


def gflops_vs_block(points: Sequence[Any], doc: Doc, path: str, dpi: int) -> None:
    """GFLOP/s against block width, a panel per N and thread count, a colour
    per program, the measured peak and vantor_blas dashed."""
    panels = gflops_panels(points)
    sizes = sorted({n for n, _ in panels}) or [0]
    threads = sorted({t for _, t in panels}) or [1]
    colors = _colors(_good(points))
    peak = ((doc.get("peak") or {}).get("by_threads") or {})
    widths = sorted({p["width"] for p in _good(points)})
    fig, axes = _figure(len(sizes), len(threads), dpi)
    for i, n in enumerate(sizes):
        for j, t in enumerate(threads):
            ax = axes[i][j]
            extra, values = [], []
            for name, line in sorted(panels.get((n, t), {}).items()):
                mids = [x[1] for x in line]
                values += [x[2] for x in line] + [x[3] for x in line]
                if name == BASELINE:
                    mid = sorted(mids)[len(mids) // 2]
                    ax.axhline(mid, color=colors[name], linestyle="--", linewidth=1)
                    extra.append(Line2D([], [], color=colors[name], linestyle="--",
                                        label="%s median %.3g" % (name, mid)))
                _errorbar(ax, [x[0] for x in line], mids, [x[2] for x in line],
                          [x[3] for x in line], marker="o", color=colors[name],
                          label=name)
            top = peak.get(str(t))
            if top:
                values.append(top)
                ax.axhline(top, color="black", linestyle="--", linewidth=1)
                extra.append(Line2D([], [], color="black", linestyle="--",
                                    label="peak %.3g (vantor_peak)" % top))
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            _ticks(ax, widths)
            _fit_log_y(ax, values)
            ax.set_xlabel("block width")
            ax.set_ylabel("GFLOP/s (median; bars min-max)")
            ax.set_title("N = %d, %d thread%s" % (n, t, "" if t == 1 else "s"),
                         fontsize=10)
            ax.grid(alpha=0.3, which="both")
            _legend(ax, extra)
    _title(fig, doc, "GFLOP/s against block width")
    _save(fig, path, dpi)


def speedup_vs_threads(points: Sequence[Any], doc: Doc, path: str, dpi: int) -> None:
    """Speedup over 1 thread against threads, a panel per program and N, a
    colour per width, with the ideal line and the schedule bound drawn over
    it, thick and dashed, so that it shows where the two coincide."""
    panels = speedup_panels(points)
    widths = sorted({w for series in panels.values() for w in series})
    programs = sorted({program for program, _ in panels}) or ["none"]
    sizes = sorted({n for _, n in panels}) or [0]
    fig, axes = _figure(len(sizes), len(programs), dpi)
    for i, n in enumerate(sizes):
        for j, program in enumerate(programs):
            ax = axes[i][j]
            series = panels.get((program, n), {})
            ts = sorted({x[0] for line in series.values() for x in line}) or [1]
            ax.plot(ts, ts, color="black", linewidth=1, label="ideal", zorder=2)
            has_bound, values = False, list(ts)
            for w, line in sorted(series.items()):
                color = "C%d" % (widths.index(w) % 10)
                values += [x[2] for x in line] + [x[3] for x in line]
                _errorbar(ax, [x[0] for x in line], [x[1] for x in line],
                          [x[2] for x in line], [x[3] for x in line], marker="o",
                          color=color, label="width %d" % w, zorder=4)
                bound = [(x[0], x[4]) for x in line if x[4] is not None]
                if bound:
                    has_bound = True
                    values += [y for _, y in bound]
                    ax.plot([x for x, _ in bound], [y for _, y in bound], "--",
                            color=color, linewidth=2.6, alpha=0.75, zorder=3,
                            dashes=(3, 2))
            extra = [Line2D([], [], color="gray", linestyle="--", linewidth=2.6,
                            label="schedule bound\n(thick dashes, width's colour;\n"
                                  "over the ideal line where equal)")] \
                if has_bound else []
            _ticks(ax, ts)
            _fit_linear_y(ax, values)
            ax.set_xlabel("threads")
            ax.set_ylabel("speedup over 1 thread (bars min-max)")
            ax.set_title("%s, N = %d" % (program, n), fontsize=10)
            ax.grid(alpha=0.3)
            _legend(ax, extra)
    _title(fig, doc, "Speedup against threads")
    _save(fig, path, dpi)


def time_vs_n(points: Sequence[Any], doc: Doc, path: str, dpi: int) -> None:
    """Per thread count (rows): GFLOP/s against N beside the median time
    against N, at the best width of each N, a colour per program,
    vantor_blas dashed, the time with an N^3 guide through the slowest
    program's largest N."""
    panels = by_n_panels(points)
    threads = sorted(panels) or [1]
    colors = _colors(_good(points))
    sizes = sorted({p["n"] for p in _good(points)})
    fig, axes = _figure(len(threads), 2, dpi, height_per_row=4.0)
    for i, t in enumerate(threads):
        rate_ax, time_ax = axes[i][0], axes[i][1]
        rates, times = [], []
        for name, line in sorted(panels.get(t, {}).items()):
            style = "--" if name == BASELINE else "-"
            ns = [x[0] for x in line]
            _errorbar(time_ax, ns, [x[2] for x in line], [x[3] for x in line],
                      [x[4] for x in line], marker="o", color=colors[name],
                      label=name, linestyle=style)
            times += [x[3] for x in line] + [x[4] for x in line]
            rated = [x for x in line if x[5]]
            if rated:
                _errorbar(rate_ax, [x[0] for x in rated], [x[5] for x in rated],
                          [x[6] for x in rated], [x[7] for x in rated], marker="o",
                          color=colors[name], label=name, linestyle=style)
                rates += [x[6] for x in rated] + [x[7] for x in rated]
        extra = []
        slowest = max((line[-1] for line in panels.get(t, {}).values()),
                      key=lambda x: (x[0], x[2]), default=None)
        if slowest and len(sizes) > 1:
            n0, ms0 = slowest[0], slowest[2]
            guide = [ms0 * (n / n0) ** 3 for n in sizes]
            time_ax.plot(sizes, guide, color="gray", linestyle=":", linewidth=1.2)
            extra.append(Line2D([], [], color="gray", linestyle=":",
                                label="N^3 guide"))
            times += [g for g in guide if g >= min(times) / 4]
        for ax, values, label in ((rate_ax, rates, "GFLOP/s at the best width "
                                   "(median; bars min-max)"),
                                  (time_ax, times, "median time, ms, at the best "
                                   "width (bars min-max)")):
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            _ticks(ax, sizes)
            _fit_log_y(ax, values)
            ax.set_xlabel("N")
            ax.set_ylabel(label)
            ax.grid(alpha=0.3, which="both")
        rate_ax.set_title("GFLOP/s against N, %d thread%s" % (t, "" if t == 1 else "s"),
                          fontsize=10)
        time_ax.set_title("Time against N, %d thread%s" % (t, "" if t == 1 else "s"),
                          fontsize=10)
        _legend(rate_ax)
        _legend(time_ax, extra)
    _title(fig, doc, "GFLOP/s and time against N")
    _save(fig, path, dpi)


def roofline_plot(points: Sequence[Any], doc: Doc, path: str, dpi: int) -> None:
    """A roofline per thread count: the measured compute ceilings (each
    instruction set's peak) and each memory level's bandwidth as lines, every modelled point at its
    intensity (FLOP per byte at the level that bounds it) and median
    GFLOP/s, a colour per program, the block width written beside it."""
    panels = roofline_panels(points, doc)
    threads = sorted(panels) or [1]
    colors = _colors(_good(points))
    sizes = sorted({x[1] for panel in panels.values() for x in panel["points"]})
    fig, axes = _figure(1, len(threads), dpi, height_per_row=5.0)
    for j, t in enumerate(threads):
        ax = axes[0][j]
        panel = panels.get(t, {"ceilings": {}, "peaks": {}, "points": []})
        xs = [x[3] for x in panel["points"]]
        ys = [x[4] for x in panel["points"]]
        peak = max(panel["peaks"].values()) if panel["peaks"] else None
        # The x range: the points and where each ceiling meets the peak.
        ridges = [peak / bw for bw in panel["ceilings"].values() if peak]
        x_lo, x_hi = log_axis(ax.xaxis, min(xs + ridges or [0.1]), max(xs + ridges or [10]))
        y_top = max(ys + [peak or 0] or [1])
        y_lo = min(ys or [1]) / 3
        grid = [x_lo * (x_hi / x_lo) ** (k / 64.0) for k in range(65)]
        for level, bw in panel["ceilings"].items():
            line = [min(bw * x, peak) if peak else bw * x for x in grid]
            ax.plot(grid, line, color="black", linewidth=1,
                    linestyle=LEVEL_STYLES.get(level, "-"))
            # Written on the line, where it enters the panel.
            x0 = max(x_lo, y_lo / bw) * 1.08
            if bw * x0 < (peak or math.inf) and bw * x0 < y_top:
                ax.annotate("%s %.4g GB/s" % (level, bw), (x0, bw * x0),
                            textcoords="offset points", xytext=(2, 4), fontsize=7,
                            rotation=30, rotation_mode="anchor")
        for isa, top in sorted(panel["peaks"].items()):
            ax.axhline(top, color="black", linewidth=1.6 if top == peak else 1.0)
            ax.annotate("%s peak %.4g GFLOP/s (vantor_peak)" % (isa, top), (x_hi, top),
                        textcoords="offset points", xytext=(-4, -10), fontsize=7,
                        ha="right")
        for name, n, width, x, y, bound in panel["points"]:
            ax.plot([x], [y], marker=MARKERS[sizes.index(n) % len(MARKERS)],
                    linestyle="none", color=colors[name], markersize=5)
            ax.annotate("%d" % width, (x, y), textcoords="offset points",
                        xytext=(4, 3), fontsize=7, color=colors[name])
        extra = [Line2D([], [], color=colors[name], marker="o", linestyle="none",
                        label=name) for name in sorted({x[0] for x in panel["points"]})]
        extra += [Line2D([], [], color="gray", marker=MARKERS[k % len(MARKERS)],
                         linestyle="none", label="N = %d" % n)
                  for k, n in enumerate(sizes)]
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlim(x_lo, x_hi)
        ax.set_ylim(*log_axis(ax.yaxis, y_lo, y_top))
        log_axis(ax.xaxis, x_lo, x_hi)
        ax.set_xlabel("FLOP per byte at the level that bounds the point")
        ax.set_ylabel("GFLOP/s (median)")
        ax.set_title("roofline, %d thread%s (numbers: block width)"
                     % (t, "" if t == 1 else "s"), fontsize=10)
        ax.grid(alpha=0.3, which="both")
        _legend(ax, extra)
    _title(fig, doc, "Roofline: measured ceilings and each point's place")
    _save(fig, path, dpi)


def draw_all(points: Sequence[Any], doc: Doc, out_dir: str, dpi: int = 100) -> List[str]:
    """Writes the four plots; returns their paths."""
    paths = [os.path.join(out_dir, name) for name in NAMES]
    gflops_vs_block(points, doc, paths[0], dpi)
    speedup_vs_threads(points, doc, paths[1], dpi)
    time_vs_n(points, doc, paths[2], dpi)
    roofline_plot(points, doc, paths[3], dpi)
    return paths
