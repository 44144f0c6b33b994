"""The three PNG plots of a sweep, drawn from its passing points."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLORS = {"vantor_sse": "tab:blue", "vantor_split": "tab:orange",
          "vantor_blas": "tab:green"}
STYLES = ["-", "--", ":", "-.", (0, (5, 1, 1, 1, 1, 1)), (0, (1, 2))]
MARKERS = ["o", "s", "^", "D", "v", "x"]


def _style(i):
    """Line style and marker of the i-th thread count."""
    return {"linestyle": STYLES[i % len(STYLES)],
            "marker": MARKERS[i % len(MARKERS)], "markersize": 3}


def _good(points):
    return [p for p in points if p.get("verdict") == "PASS"
            and p.get("time_median_ms")]


def _color(program, programs):
    return COLORS.get(program, "C%d" % (programs.index(program) % 10))


def _save(fig, path, dpi, tight=True):
    if tight:
        fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def gflops_vs_block(points, path, dpi=80):
    """GFLOP/s against block width, one panel per N, a line per program and
    thread count."""
    good = [p for p in _good(points) if p.get("gflops")]
    sizes = sorted({p["n"] for p in good}) or [0]
    programs = sorted({p["program"] for p in good})
    threads = sorted({p["threads"] for p in good})
    fig, axes = plt.subplots(1, len(sizes), figsize=(3.6 * len(sizes) + 1.8, 3.4),
                             squeeze=False)
    for ax, n in zip(axes[0], sizes):
        for program in programs:
            for i, t in enumerate(threads):
                line = sorted((p["width"], p["gflops"]) for p in good
                              if p["n"] == n and p["program"] == program
                              and p["threads"] == t)
                if line:
                    ax.plot([x for x, _ in line], [y for _, y in line],
                            **_style(i), color=_color(program, programs),
                            label="%s, %d thr" % (program, t))
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("block width")
        ax.set_ylabel("GFLOP/s")
        ax.set_title("N = %d" % n, fontsize=10)
        ax.grid(alpha=0.3, which="both")
    if good:
        seen = {}
        for ax in axes[0]:
            for h, label in zip(*ax.get_legend_handles_labels()):
                seen.setdefault(label, h)
        fig.legend(list(seen.values()), list(seen), fontsize=6, loc="center right")
        fig.tight_layout(rect=(0, 0, 1 - 1.8 / fig.get_figwidth(), 1))
    _save(fig, path, dpi, tight=not good)


def speedup_vs_threads(points, path, dpi=80):
    """Measured speedup against threads at the largest N, one panel per
    program, a line per block width, with the ideal line and, dashed, the
    bound of the static row share for that width."""
    good = [p for p in _good(points) if p.get("speedup")]
    programs = sorted({p["program"] for p in good}) or ["none"]
    n = max((p["n"] for p in good), default=0)
    fig, axes = plt.subplots(1, len(programs),
                             figsize=(3.6 * len(programs), 3.3), squeeze=False)
    for ax, program in zip(axes[0], programs):
        mine = [p for p in good if p["program"] == program and p["n"] == n]
        ts = sorted({p["threads"] for p in mine}) or [1]
        ax.plot(ts, ts, color="black", linewidth=0.8, label="ideal")
        for i, w in enumerate(sorted({p["width"] for p in mine})):
            line = sorted((p["threads"], p["speedup"], p.get("schedule_bound"))
                          for p in mine if p["width"] == w)
            color = "C%d" % i
            ax.plot([x[0] for x in line], [x[1] for x in line], "-o",
                    markersize=3, color=color, label="width %d" % w)
            bound = [(x[0], x[2]) for x in line if x[2] is not None]
            if bound:
                ax.plot([x for x, _ in bound], [y for _, y in bound], "--",
                        color=color, linewidth=0.8)
        ax.set_xlabel("threads")
        ax.set_ylabel("speedup over 1 thread")
        ax.set_title("%s, N = %d" % (program, n), fontsize=10)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=6, title="dashed: schedule bound"
                  if program != "vantor_blas" else None, title_fontsize=6)
    _save(fig, path, dpi)


def time_vs_n(points, path, dpi=80):
    """Median time against N at the best width of each N, a line per program
    and thread count."""
    good = _good(points)
    programs = sorted({p["program"] for p in good})
    threads = sorted({p["threads"] for p in good})
    fig, ax = plt.subplots(figsize=(4.6, 3.4))
    for program in programs:
        for i, t in enumerate(threads):
            best = {}
            for p in good:
                if p["program"] == program and p["threads"] == t:
                    if p["n"] not in best or p["time_median_ms"] < best[p["n"]]:
                        best[p["n"]] = p["time_median_ms"]
            if best:
                ns = sorted(best)
                ax.plot(ns, [best[x] for x in ns], **_style(i),
                        color=_color(program, programs),
                        label="%s, %d thr" % (program, t))
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("N")
    ax.set_ylabel("median time, ms (best width)")
    ax.grid(alpha=0.3)
    if programs:
        ax.legend(fontsize=6)
    _save(fig, path, dpi)


def draw_all(points, out_dir, dpi=80):
    """Writes the three plots; returns their paths."""
    paths = [os.path.join(out_dir, name) for name in
             ("gflops-vs-block.png", "speedup-vs-threads.png", "time-vs-n.png")]
    gflops_vs_block(points, paths[0], dpi)
    speedup_vs_threads(points, paths[1], dpi)
    time_vs_n(points, paths[2], dpi)
    return paths
