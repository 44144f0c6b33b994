# SPDX-License-Identifier: BSD-3-Clause
"""The sweep over ranks (--ranks): vantor_mpi beside its baseline, and the
figures a cluster user reads.

Programs. Under --ranks every rank count R runs vantor_mpi and, where the
build has it, vantor_scalapack (ScaLAPACK's psgemm on the same files,
command line and grid) in the same rounds, as vantor_blas runs beside the
block programs of one process. The grid of R ranks is VANTOR_GRID when set,
else the squarest, as both programs choose it.

Figures of every point of R ranks (Point.extra):
  grid                 PRxPC
  nodes                the hosts the ranks run on: one without --hostfile
                       (every rank on this machine), else ceil(R / K) with
                       K = --ranks-per-node (default 1; map the ranks so,
                       e.g. --mpirun-args "--map-by ppr:1:node")
  gflops_per_node      GFLOP/s (median) / nodes
  nodes_peak_gflops    nodes x the peak vantor_peak measured here for the
                       workers of one node (threads x the ranks of a node):
                       the nodes taken to be like this machine
  pct_of_nodes_peak    GFLOP/s against it
  vs_scalapack         vantor_mpi's points: the median over the rounds of
                       the time ratio vantor_mpi / vantor_scalapack at the
                       same N, width, threads and grid, paired round by
                       round (below 1: vantor_mpi is faster), with
                       vs_scalapack_min and vs_scalapack_max
  strong_efficiency    at a fixed N: (T0 x W0) / (T x W) against the point
                       of the fewest ranks of the same program, width and
                       threads, W the workers in all (ranks x threads)
  weak_base_n, weak_efficiency
                       under --weak: the point's rank count R runs at
                       N_R = round(N x sqrt(R / R0)) for every N of --n (R0
                       the fewest ranks of --ranks), so that each rank holds
                       as many elements as at R0; the efficiency is GFLOP/s
                       per worker against the R0 point's

summary.md gains the ratio per grid, the strong-scaling table and, under
--weak, the weak-scaling one; scaling-strong.png and scaling-weak.png plot
GFLOP/s per node and the parallel efficiency against the rank count.
"""

import math
import os

from . import stats

MPI = "vantor_mpi"
SCALAPACK = "vantor_scalapack"
RANK_PROGRAMS = (MPI, SCALAPACK)
NAMES = ("scaling-strong.png", "scaling-weak.png")
COLORS = {MPI: "tab:purple", SCALAPACK: "tab:olive"}


# ---------------------------------------------------------------- options


def add_arguments(parser):
    parser.add_argument("--weak", action="store_true",
                        help="with --ranks: weak scaling, each rank count R "
                        "at N x sqrt(R / R0) for every N (R0 the fewest "
                        "ranks), beside the programs of one process at those "
                        "sizes")
    parser.add_argument("--ranks-per-node", type=_positive_int, default=1,
                        metavar="K", help="with --ranks and --hostfile: the "
                        "ranks each host runs, for GFLOP/s per node and the "
                        "nodes' peak (default: 1)")


def _positive_int(text):
    import argparse
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not an integer" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s is not 1 or more" % text)
    return value


def check_arguments(parser, args):
    """Refuses --weak without --ranks and adds the weak sizes to --n
    (args.base_n keeps the sizes given)."""
    if args.weak and not args.ranks:
        parser.error("--weak needs --ranks")
    if args.ranks_per_node != 1 and not args.hostfile:
        parser.error("--ranks-per-node needs --hostfile")
    args.base_n = list(args.n)
    if args.weak:
        sizes = list(args.n)
        for n in args.n:
            for r in args.ranks:
                m = weak_n(n, r, min(args.ranks))
                if m not in sizes:
                    sizes.append(m)
        args.n = sizes


def weak_n(n, ranks, least):
    """N grown with the square root of the rank count, from `least` ranks."""
    return max(1, int(round(n * math.sqrt(ranks / float(least)))))


def runs_at(args, n, ranks):
    """Whether a program of `ranks` ranks (None: one process) runs at N:
    under --weak a rank count only at the sizes grown for it."""
    if ranks is None or not getattr(args, "weak", False):
        return True
    return any(weak_n(b, ranks, min(args.ranks)) == n for b in args.base_n)


def squarest_grid(ranks):
    """PRxPC as vantor_mpi chooses it: PR the largest divisor with PR^2 <= R."""
    rows = max(d for d in range(1, int(math.isqrt(ranks)) + 1) if ranks % d == 0)
    return "%dx%d" % (rows, ranks // rows)


def grid_of(ranks, setting):
    """The grid a run of `ranks` ranks takes under VANTOR_GRID `setting`."""
    return setting if setting else squarest_grid(ranks)


def nodes_of(ranks, hostfile, ranks_per_node):
    if ranks is None or not hostfile:
        return 1
    return -(-ranks // ranks_per_node)


def node_workers(threads, ranks, hostfile, ranks_per_node):
    """The workers one node runs."""
    if not hostfile:
        return threads * ranks
    return threads * min(ranks, ranks_per_node)


def peak_workers(sweep):
    """The worker counts whose peak the nodes' peak needs."""
    args = sweep.args
    out = set()
    for p in sweep.points():
        if p.ranks is not None:
            out.add(node_workers(p.threads, p.ranks, args.hostfile,
                                 getattr(args, "ranks_per_node", 1)))
    return out


def rank_programs(build, mpi, find_program, say):
    """(label, path) of the programs --ranks runs from one build: vantor_mpi
    (when found) and vantor_scalapack beside it when built."""
    if mpi is None:
        return []
    out = [(MPI, mpi)]
    scalapack = find_program(build, SCALAPACK)
    if scalapack is None:
        say("sweep: %s is not in %s (it is built where libscalapack-openmpi-dev "
            "is found); vantor_mpi runs without its baseline" % (SCALAPACK, build))
    else:
        out.append((SCALAPACK, scalapack))
    return out


# ---------------------------------------------------------------- judging


def _group_key(p):
    return (p.program, p.width, p.threads, p.side, p.run)


def annotate(sweep, points):
    """Fills the figures above into every rank point's extra."""
    args = sweep.args
    setting = (sweep.provenance.get("env") or {}).get("VANTOR_GRID")
    hostfile = getattr(args, "hostfile", None)
    per_node = getattr(args, "ranks_per_node", 1)
    peak = (sweep.peak or {}).get("by_threads", {})
    mine = [p for p in points if p.ranks is not None]
    for p in mine:
        for k in ("vs_scalapack", "vs_scalapack_min", "vs_scalapack_max",
                  "strong_efficiency", "weak_base_n", "weak_efficiency"):
            p.extra.pop(k, None)
        nodes = nodes_of(p.ranks, hostfile, per_node)
        p.extra["grid"] = grid_of(p.ranks, setting)
        p.extra["nodes"] = nodes
        p.extra["gflops_per_node"] = p.gflops / nodes if p.gflops else None
        top = peak.get(str(node_workers(p.threads, p.ranks, hostfile, per_node)))
        p.extra["nodes_peak_gflops"] = nodes * top if top else None
        p.extra["pct_of_nodes_peak"] = (100.0 * p.gflops / (nodes * top)
                                        if top and p.gflops else None)
    base = {(p.n, p.width, p.threads, p.ranks, p.side, p.run): p
            for p in mine if p.program == SCALAPACK}
    for p in mine:
        if p.program != MPI:
            continue
        q = base.get((p.n, p.width, p.threads, p.ranks, p.side, p.run))
        if q is None:
            continue
        r = stats.ratio_stats(stats.paired_ratios(q, p))
        p.extra["vs_scalapack"] = r["median"]
        p.extra["vs_scalapack_min"] = r["min"]
        p.extra["vs_scalapack_max"] = r["max"]
    _strong(mine)
    if getattr(args, "weak", False):
        _weak(mine, args)


def _rate(p):
    return p.gflops if p.time_median_ms and p.gflops else None


def _strong(points):
    groups = {}
    for p in points:
        if _rate(p):
            groups.setdefault(_group_key(p) + (p.n,), []).append(p)
    for group in groups.values():
        first = min(group, key=lambda p: p.ranks)
        w0 = first.threads * first.ranks
        for p in group:
            p.extra["strong_efficiency"] = (first.time_median_ms * w0 /
                                            (p.time_median_ms * p.threads * p.ranks))


def _weak(points, args):
    least = min(args.ranks)
    for b in args.base_n:
        chain = {}
        for p in points:
            if _rate(p) and p.n == weak_n(b, p.ranks, least):
                chain.setdefault(_group_key(p), []).append(p)
        for group in chain.values():
            first = min(group, key=lambda p: p.ranks)
            if first.ranks != least:
                continue
            per_worker = first.gflops / (first.threads * first.ranks)
            for p in group:
                p.extra["weak_base_n"] = b
                p.extra["weak_efficiency"] = (p.gflops / (p.threads * p.ranks)
                                              / per_worker)


# ---------------------------------------------------------------- summary


def _fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def _plain(p):
    if isinstance(p, dict):
        return p
    out = p.to_json()
    out.update(out.pop("extra", None) or {})
    return out


def _passing(points):
    return [p for p in map(_plain, points) if p.get("ranks") is not None
            and p.get("verdict") == "PASS" and p.get("time_median_ms")
            and p.get("program") in RANK_PROGRAMS and p.get("side") in (None, "new")]


def ratio_rows(points):
    """(N, width, threads, ranks, grid, mpi ms, scalapack ms, median, min,
    max) of every vantor_mpi point with a baseline."""
    good = _passing(points)
    base = {(p["n"], p["width"], p["threads"], p["ranks"]): p for p in good
            if p["program"] == SCALAPACK}
    out = []
    for p in good:
        q = base.get((p["n"], p["width"], p["threads"], p["ranks"]))
        if p["program"] != MPI or q is None or p.get("vs_scalapack") is None:
            continue
        out.append((p["n"], p["width"], p["threads"], p["ranks"], p.get("grid"),
                    p["time_median_ms"], q["time_median_ms"], p["vs_scalapack"],
                    p["vs_scalapack_min"], p["vs_scalapack_max"]))
    return sorted(out)


def table_rows(points, kind):
    """The rows of the strong ("strong") or weak ("weak") table: (N or base
    N, width, threads, ranks, grid, nodes, program, N, ms, GFLOP/s, per
    node, % of the nodes' peak, efficiency)."""
    field = kind + "_efficiency"
    out = []
    for p in _passing(points):
        if p.get(field) is None:
            continue
        if kind == "strong":
            head = p["n"]
            peers = [q for q in _passing(points) if q["n"] == p["n"]
                     and q["program"] == p["program"] and q["width"] == p["width"]
                     and q["threads"] == p["threads"]]
            if len({q["ranks"] for q in peers}) < 2:
                continue
        else:
            head = p["weak_base_n"]
        out.append((head, p["width"], p["threads"], p["ranks"], p.get("grid"),
                    p.get("nodes"), p["program"], p["n"], p["time_median_ms"],
                    p.get("gflops"), p.get("gflops_per_node"),
                    p.get("pct_of_nodes_peak"), p[field]))
    return sorted(out, key=lambda r: (r[0], r[1], r[2], r[6], r[3]))


def summary_lines(points):
    """The sections of summary.md: the ratio per grid, then the scaling
    tables."""
    out = []
    rows = ratio_rows(points)
    if rows:
        out += ["## vantor_mpi against ScaLAPACK (%s)" % SCALAPACK, "",
                "Time ratio vantor_mpi / vantor_scalapack, paired round by round "
                "(below 1: vantor_mpi is faster).", "",
                "| N | width | threads a rank | ranks | grid | vantor_mpi ms | "
                "vantor_scalapack ms | ratio (median) | min-max |",
                "|---|---|---|---|---|---|---|---|---|"]
        for n, w, t, r, g, m, s, mid, lo, hi in rows:
            out.append("| %d | %d | %d | %d | %s | %.1f | %.1f | %.3f | %.3f-%.3f |"
                       % (n, w, t, r, g, m, s, mid, lo, hi))
        out.append("")
    for kind, title, what in (
            ("strong", "Strong scaling", "fixed N over the rank counts; "
             "efficiency (T0 x W0) / (T x W) against the fewest ranks, W the "
             "workers in all"),
            ("weak", "Weak scaling", "N grown with the square root of the "
             "rank count from the fewest ranks; efficiency GFLOP/s per worker "
             "against the fewest ranks")):
        rows = table_rows(points, kind)
        if not rows:
            continue
        out += ["## %s" % title, "", what + ".", "",
                "| %s | width | threads a rank | program | ranks | grid | nodes | N "
                "| median ms | GFLOP/s | GFLOP/s per node | %% of nodes' peak | "
                "efficiency |" % ("N" if kind == "strong" else "base N"),
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for head, w, t, r, g, nodes, program, n, ms, rate, per, pct, eff in rows:
            out.append("| %d | %d | %d | %s | %d | %s | %s | %d | %.1f | %s | %s | %s "
                       "| %.3f |" % (head, w, t, program, r, g, nodes, n, ms,
                                     _fmt(rate), _fmt(per), _fmt(pct, "%.1f"), eff))
        out.append("")
    return out


# ---------------------------------------------------------------- plots


def plot_panels(points, kind):
    """{head N: {(program, width): [(ranks, GFLOP/s per node, efficiency)]}}
    of the strong or weak table, in ascending ranks."""
    out = {}
    for head, w, _t, r, _g, _nodes, program, _n, _ms, _rate, per, _pct, eff in \
            table_rows(points, kind):
        out.setdefault(head, {}).setdefault((program, w), []).append((r, per, eff))
    for series in out.values():
        for line in series.values():
            line.sort()
    return out


def draw(points, doc, out_dir, dpi=100):
    """scaling-strong.png and scaling-weak.png where their tables have rows;
    returns the paths drawn."""
    from . import plots
    drawn = []
    for kind, name in zip(("strong", "weak"), NAMES):
        panels = plot_panels(points, kind)
        if not panels:
            continue
        heads = sorted(panels)
        fig, axes = plots._figure(len(heads), 2, dpi)
        for i, head in enumerate(heads):
            series = panels[head]
            ranks = sorted({x[0] for line in series.values() for x in line})
            for j, (what, at) in enumerate((("GFLOP/s per node (median)", 1),
                                            ("parallel efficiency", 2))):
                ax = axes[i][j]
                values = []
                for k, ((program, width), line) in enumerate(sorted(series.items())):
                    ys = [x[at] for x in line]
                    values += [y for y in ys if y is not None]
                    ax.plot([x[0] for x in line], ys, marker="o",
                            linestyle="-" if program == MPI else "--",
                            color=COLORS.get(program, "C%d" % k),
                            alpha=1.0 if k % 2 == 0 else 0.6,
                            label="%s, width %d" % (program, width))
                if at == 2:
                    ax.axhline(1.0, color="black", linewidth=1, label="ideal")
                    values.append(1.0)
                plots._ticks(ax, ranks)
                plots._fit_linear_y(ax, values)
                ax.set_xlabel("ranks")
                ax.set_ylabel(what)
                ax.set_title("%s, %s %d" % (
                    "Strong scaling" if kind == "strong" else "Weak scaling",
                    "N" if kind == "strong" else "base N", head), fontsize=10)
                ax.grid(alpha=0.3)
                plots._legend(ax)
        plots._title(fig, doc, "%s scaling over the ranks" % kind.capitalize())
        path = os.path.join(out_dir, name)
        plots._save(fig, path, dpi)
        drawn.append(path)
    return drawn
