# SPDX-License-Identifier: BSD-3-Clause
"""The three PNG plots of a sweep, drawn from its passing points.

Every plot is at least 1600 pixels wide, has a title naming the machine, the
build and the values, gives every program one colour, draws min-max error
bars, and keeps its legend inside the axes in headroom above the data.
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.ticker import NullLocator  # noqa: E402

from . import summary  # noqa: E402

COLORS = {"vantor_sse": "tab:blue", "vantor_split": "tab:orange",
          "vantor_blas": "tab:green", "vantor_micro": "tab:red",
          "vantor_mpi": "tab:purple"}
MIN_WIDTH_PX = 1600


def _good(points):
    return [p for p in points if p.get("verdict") == "PASS"
            and p.get("time_median_ms")]


def _name(p):
    return p["program"] + ("" if p.get("ranks") is None else " %d ranks" % p["ranks"])


def _colors(points):
    names = sorted({_name(p) for p in points})
    spare = iter(c for c in ("tab:brown", "tab:pink", "tab:gray", "tab:olive",
                             "tab:cyan", "black") if c not in COLORS.values())
    out = {}
    for name in names:
        out[name] = COLORS.get(name) or next(spare, "black")
    return out


def _figure(rows, cols, dpi, height_per_row=3.6):
    width_in = max(MIN_WIDTH_PX / dpi + 0.01, 5.2 * cols)
    fig, axes = plt.subplots(rows, cols, squeeze=False,
                             figsize=(width_in, 1.0 + height_per_row * rows))
    return fig, axes


def _title(fig, doc, what):
    fig.suptitle("%s\n%s" % (what, summary.headline(doc)), fontsize=11)


def _headroom(ax, log, share=0.8):
    """Room above the data for the legend: `share` of the data's range."""
    low, high = ax.get_ylim()
    if log:
        ax.set_ylim(low, high * (high / low) ** share if low > 0 else high * 4)
    else:
        ax.set_ylim(low, high + (high - low) * 0.7)


def _legend(ax, extra=()):
    handles, labels = ax.get_legend_handles_labels()
    for h in extra:
        handles.append(h)
        labels.append(h.get_label())
    if handles:
        ax.legend(handles, labels, loc="upper center", ncol=min(2, len(handles)),
                  fontsize=7, framealpha=0.9)


def _ticks(ax, values):
    """Tick marks at the grid's own values, written as plain integers."""
    values = sorted(set(values))
    if values:
        ax.set_xticks(values)
        ax.set_xticklabels([str(v) for v in values])
        ax.xaxis.set_minor_locator(NullLocator())


def _save(fig, path, dpi):
    fig.tight_layout(rect=(0, 0, 1, 0.93))
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def _errorbar(ax, xs, mids, lows, highs, **kw):
    # Bars computed from times can end a rounding error inside the median.
    ax.errorbar(xs, mids, yerr=[[max(0.0, m - lo) for m, lo in zip(mids, lows)],
                                [max(0.0, hi - m) for m, hi in zip(mids, highs)]],
                capsize=3, markersize=4, linewidth=1.4, **kw)


def gflops_vs_block(points, doc, path, dpi):
    """GFLOP/s against block width, a panel per N and thread count, a colour
    per program, the measured peak and vantor_blas dashed."""
    good = [p for p in _good(points) if p.get("gflops") and p.get("gflops_best")]
    sizes = sorted({p["n"] for p in good}) or [0]
    threads = sorted({p["threads"] for p in good}) or [1]
    colors = _colors(good)
    peak = ((doc.get("peak") or {}).get("by_threads") or {})
    fig, axes = _figure(len(sizes), len(threads), dpi)
    for i, n in enumerate(sizes):
        for j, t in enumerate(threads):
            ax = axes[i][j]
            extra = []
            for name in colors:
                line = sorted((p["width"], p["gflops"], p["gflops_best"],
                               p["gflops"] * p["time_median_ms"] / p["time_max_ms"])
                              for p in good if p["n"] == n and p["threads"] == t
                              and _name(p) == name)
                if not line:
                    continue
                mids = [x[1] for x in line]
                lows = [x[3] for x in line]
                highs = [x[2] for x in line]
                if name == summary.BASELINE:
                    mid = sorted(mids)[len(mids) // 2]
                    ax.axhline(mid, color=colors[name], linestyle="--", linewidth=1)
                    extra.append(Line2D([], [], color=colors[name], linestyle="--",
                                        label="%s median %.3g" % (name, mid)))
                _errorbar(ax, [x[0] for x in line], mids, lows, highs, marker="o",
                          color=colors[name], label=name)
            top = peak.get(str(t))
            if top:
                ax.axhline(top, color="black", linestyle="--", linewidth=1)
                extra.append(Line2D([], [], color="black", linestyle="--",
                                    label="peak %.3g (vantor_peak)" % top))
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            _ticks(ax, [p["width"] for p in good])
            ax.set_xlabel("block width")
            ax.set_ylabel("GFLOP/s (median; bars min-max)")
            ax.set_title("N = %d, %d thread%s" % (n, t, "" if t == 1 else "s"),
                         fontsize=10)
            ax.grid(alpha=0.3, which="both")
            _headroom(ax, log=True)
            _legend(ax, extra)
    _title(fig, doc, "GFLOP/s against block width")
    _save(fig, path, dpi)


def speedup_vs_threads(points, doc, path, dpi):
    """Speedup over 1 thread against threads, a panel per program and N, a
    colour per width, with the ideal line and the schedule bound."""
    good = [p for p in _good(points) if p.get("speedup")]
    programs = sorted({p["program"] for p in good}) or ["none"]
    sizes = sorted({p["n"] for p in good}) or [0]
    fig, axes = _figure(len(sizes), len(programs), dpi)
    for i, n in enumerate(sizes):
        for j, program in enumerate(programs):
            ax = axes[i][j]
            mine = [p for p in good if p["program"] == program and p["n"] == n
                    and p.get("ranks") is None]
            ts = sorted({p["threads"] for p in mine}) or [1]
            ax.plot(ts, ts, color="black", linewidth=1, label="ideal")
            has_bound = False
            for k, w in enumerate(sorted({p["width"] for p in mine})):
                line = sorted((p["threads"], p["speedup"], p["time_median_ms"],
                               p["time_min_ms"], p["time_max_ms"], p.get("schedule_bound"))
                              for p in mine if p["width"] == w)
                color = "C%d" % (k % 10)
                mids = [x[1] for x in line]
                lows = [x[1] * x[2] / x[4] for x in line]
                highs = [x[1] * x[2] / x[3] if x[3] else x[1] for x in line]
                _errorbar(ax, [x[0] for x in line], mids, lows, highs, marker="o",
                          color=color, label="width %d" % w)
                bound = [(x[0], x[5]) for x in line if x[5] is not None]
                if bound:
                    has_bound = True
                    ax.plot([x for x, _ in bound], [y for _, y in bound], "--",
                            color=color, linewidth=1)
            extra = [Line2D([], [], color="gray", linestyle="--",
                            label="schedule bound (dashed, width's colour)")] \
                if has_bound else []
            _ticks(ax, ts)
            ax.set_xlabel("threads")
            ax.set_ylabel("speedup over 1 thread (bars min-max)")
            ax.set_title("%s, N = %d" % (program, n), fontsize=10)
            ax.grid(alpha=0.3)
            _headroom(ax, log=False)
            _legend(ax, extra)
    _title(fig, doc, "Speedup against threads")
    _save(fig, path, dpi)


def time_vs_n(points, doc, path, dpi):
    """Median time against N at the best width of each N, a panel per thread
    count, a colour per program, vantor_blas dashed."""
    good = _good(points)
    threads = sorted({p["threads"] for p in good}) or [1]
    colors = _colors(good)
    fig, axes = _figure(1, len(threads), dpi, height_per_row=4.4)
    for j, t in enumerate(threads):
        ax = axes[0][j]
        for name in colors:
            best = {}
            for p in good:
                if _name(p) == name and p["threads"] == t:
                    if p["n"] not in best or p["time_median_ms"] < best[p["n"]]["time_median_ms"]:
                        best[p["n"]] = p
            if not best:
                continue
            ns = sorted(best)
            _errorbar(ax, ns, [best[x]["time_median_ms"] for x in ns],
                      [best[x]["time_min_ms"] for x in ns],
                      [best[x]["time_max_ms"] for x in ns], marker="o",
                      color=colors[name], label=name,
                      linestyle="--" if name == summary.BASELINE else "-")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        _ticks(ax, [p["n"] for p in good])
        ax.set_xlabel("N")
        ax.set_ylabel("median time, ms, at the best width (bars min-max)")
        ax.set_title("%d thread%s" % (t, "" if t == 1 else "s"), fontsize=10)
        ax.grid(alpha=0.3, which="both")
        _headroom(ax, log=True, share=0.4)
        _legend(ax)
    _title(fig, doc, "Time against N")
    _save(fig, path, dpi)


def draw_all(points, doc, out_dir, dpi=100):
    """Writes the three plots; returns their paths."""
    paths = [os.path.join(out_dir, name) for name in
             ("gflops-vs-block.png", "speedup-vs-threads.png", "time-vs-n.png")]
    gflops_vs_block(points, doc, paths[0], dpi)
    speedup_vs_threads(points, doc, paths[1], dpi)
    time_vs_n(points, doc, paths[2], dpi)
    return paths
