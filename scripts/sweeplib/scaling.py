# SPDX-License-Identifier: BSD-3-Clause
"""The sweep over ranks (--ranks): vantor_mpi beside its baseline, and the
figures a cluster user reads.

Programs. Under --ranks every rank count R runs vantor_mpi and, where the
build has it, vantor_scalapack (ScaLAPACK's psgemm on the same files,
command line and grid) in the same rounds, as vantor_blas runs beside the
block programs of one process. The grid of R ranks is VANTOR_GRID when set,
else the squarest, as both programs choose it.

Figures of every point of R ranks (fields of Point):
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

import argparse
import math
import os
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from . import naming, stats
from .constants import MPI, RANK_PROGRAMS, SCALAPACK  # noqa: F401
from .options import Options
from .records import Point, Sweep, project, without

NAMES = ("scaling-strong.png", "scaling-weak.png")
COLORS = {MPI: "tab:purple", SCALAPACK: "tab:olive"}
# The figures annotate sets on every point of ranks, cleared first.
FIGURES = ("grid", "nodes", "gflops_per_node", "nodes_peak_gflops", "pct_of_nodes_peak",
           "vs_scalapack", "vs_scalapack_min", "vs_scalapack_max",
           "strong_efficiency", "weak_base_n", "weak_efficiency")
# A row of the strong or weak table (table_rows).
Row = Tuple[Any, ...]


# ---------------------------------------------------------------- options


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--weak", action="store_true",
                        help="with --ranks: weak scaling, each rank count R "
                        "at N x sqrt(R / R0) for every N (R0 the fewest "
                        "ranks), beside the programs of one process at those "
                        "sizes")
    parser.add_argument("--ranks-per-node", type=_positive_int, default=1,
                        metavar="K", help="with --ranks and --hostfile: the "
                        "ranks each host runs, for GFLOP/s per node and the "
                        "nodes' peak (default: 1)")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not an integer" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s is not 1 or more" % text)
    return value


def check_arguments(parser: argparse.ArgumentParser, ns: argparse.Namespace,
                    n: List[int], ranks: List[int]) -> List[int]:
    """Refuses --weak without --ranks and --ranks-per-node without
    --hostfile; the sizes of the sweep: `n` (the sizes given), and under
    --weak the sizes grown for each rank count after them."""
    if ns.weak and not ranks:
        parser.error("--weak needs --ranks")
    if ns.ranks_per_node != 1 and not ns.hostfile:
        parser.error("--ranks-per-node needs --hostfile")
    sizes = list(n)
    if ns.weak:
        for b in n:
            for r in ranks:
                m = weak_n(b, r, min(ranks))
                if m not in sizes:
                    sizes.append(m)
    return sizes


def weak_n(n: int, ranks: int, least: int) -> int:
    """N grown with the square root of the rank count, from `least` ranks."""
    return max(1, int(round(n * math.sqrt(ranks / float(least)))))


def runs_at(args: Options, n: int, ranks: Optional[int]) -> bool:
    """Whether a program of `ranks` ranks (None: one process) runs at N:
    under --weak a rank count only at the sizes grown for it."""
    if ranks is None or not args.weak:
        return True
    return any(weak_n(b, ranks, min(args.ranks)) == n for b in (args.base_n or args.n))


def squarest_grid(ranks: int) -> str:
    """PRxPC as vantor_mpi chooses it: PR the largest divisor with PR^2 <= R."""
    rows = max(d for d in range(1, int(math.isqrt(ranks)) + 1) if ranks % d == 0)
    return "%dx%d" % (rows, ranks // rows)


def grid_of(ranks: int, setting: Optional[str]) -> str:
    """The grid a run of `ranks` ranks takes under VANTOR_GRID `setting`."""
    return setting if setting else squarest_grid(ranks)


def nodes_of(ranks: Optional[int], hostfile: Optional[str], ranks_per_node: int) -> int:
    if ranks is None or not hostfile:
        return 1
    return -(-ranks // ranks_per_node)


def node_workers(threads: int, ranks: int, hostfile: Optional[str],
                 ranks_per_node: int) -> int:
    """The workers one node runs."""
    if not hostfile:
        return threads * ranks
    return threads * min(ranks, ranks_per_node)


def peak_workers(sweep: Sweep) -> Set[int]:
    """The worker counts whose peak the nodes' peak needs."""
    args = sweep.args
    out = set()
    for p in sweep.points():
        if p.ranks is not None:
            out.add(node_workers(p.threads, p.ranks, args.hostfile, args.ranks_per_node))
    return out


def rank_programs(build: str, mpi: Optional[str], find_program: Any,
                  say: Any) -> List[Tuple[str, str]]:
    """(label, path) of the programs --ranks runs from one build: vantor_mpi
    (when found) and vantor_scalapack beside it when built."""
    if mpi is None:
        return []
    out = [(MPI, mpi)]
    scalapack = find_program(build, SCALAPACK)
    if scalapack is None:
        say("%s%s is not in %s (it is built where libscalapack-openmpi-dev "
            "is found); vantor_mpi runs without its baseline"
            % (naming.prefix(), SCALAPACK, build))
    else:
        out.append((SCALAPACK, scalapack))
    return out


# ---------------------------------------------------------------- judging


# The points one scaling series holds: a program, width and thread count of
# one side and run, over the rank counts.
_SERIES = without("n", "ranks")


def _group_key(p: Point) -> Tuple[Any, ...]:
    return project(p, _SERIES) + (p.run,)


def annotate(sweep: Sweep, points: List[Point]) -> None:
    """Fills the figures above into every rank point."""
    args = sweep.args
    setting = (sweep.provenance.get("env") or {}).get("VANTOR_GRID")
    hostfile = args.hostfile
    per_node = args.ranks_per_node
    peak = (sweep.peak or {}).get("by_threads", {})
    mine = [p for p in points if p.ranks is not None]
    for p in mine:
        for k in FIGURES:
            setattr(p, k, None)
            p.extra.pop(k, None)
        assert p.ranks is not None
        nodes = nodes_of(p.ranks, hostfile, per_node)
        p.grid = grid_of(p.ranks, setting)
        p.nodes = nodes
        p.gflops_per_node = p.gflops / nodes if p.gflops else None
        top = peak.get(str(node_workers(p.threads, p.ranks, hostfile, per_node)))
        p.nodes_peak_gflops = nodes * top if top else None
        p.pct_of_nodes_peak = (100.0 * p.gflops / (nodes * top)
                               if top and p.gflops else None)
    place = without("program")
    base = {project(p, place) + (p.run,): p for p in mine if p.program == SCALAPACK}
    for p in mine:
        if p.program != MPI:
            continue
        q = base.get(project(p, place) + (p.run,))
        if q is None:
            continue
        r = stats.ratio_stats(stats.paired_ratios(q, p))
        p.vs_scalapack = r["median"]
        p.vs_scalapack_min = r["min"]
        p.vs_scalapack_max = r["max"]
    _strong(mine)
    if args.weak:
        _weak(mine, args)


def _rate(p: Point) -> Optional[float]:
    return p.gflops if p.time_median_ms and p.gflops else None


def _ranks(p: Point) -> int:
    return p.ranks or 1


def _strong(points: List[Point]) -> None:
    groups: Dict[Tuple[Any, ...], List[Point]] = {}
    for p in points:
        if _rate(p):
            groups.setdefault(_group_key(p) + (p.n,), []).append(p)
    for group in groups.values():
        first = min(group, key=_ranks)
        w0 = first.threads * _ranks(first)
        for p in group:
            p.strong_efficiency = ((first.time_median_ms or 0.0) * w0 /
                                   ((p.time_median_ms or 1.0) * p.threads * _ranks(p)))


def _weak(points: List[Point], args: Options) -> None:
    least = min(args.ranks)
    for b in (args.base_n or args.n):
        chain: Dict[Tuple[Any, ...], List[Point]] = {}
        for p in points:
            if _rate(p) and p.n == weak_n(b, _ranks(p), least):
                chain.setdefault(_group_key(p), []).append(p)
        for group in chain.values():
            first = min(group, key=_ranks)
            if first.ranks != least:
                continue
            per_worker = (first.gflops or 0.0) / (first.threads * _ranks(first))
            for p in group:
                p.weak_base_n = b
                p.weak_efficiency = ((p.gflops or 0.0) / (p.threads * _ranks(p))
                                     / per_worker)


# ---------------------------------------------------------------- summary


def _fmt(value: Optional[float], pattern: str = "%.2f") -> str:
    return "-" if value is None else pattern % value


def _plain(p: Any) -> Dict[str, Any]:
    if isinstance(p, dict):
        return p
    out = p.to_json()
    out.update(out.pop("extra", None) or {})
    return out


def _passing(points: Sequence[Any]) -> List[Dict[str, Any]]:
    return [p for p in map(_plain, points) if p.get("ranks") is not None
            and p.get("verdict") == "PASS" and p.get("time_median_ms")
            and p.get("program") in RANK_PROGRAMS and p.get("side") in (None, "new")]


def ratio_rows(points: Sequence[Any]) -> List[Row]:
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


def table_rows(points: Sequence[Any], kind: str) -> List[Row]:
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


def summary_lines(points: Sequence[Any]) -> List[str]:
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


def plot_panels(points: Sequence[Any],
                kind: str) -> Dict[int, Dict[Tuple[str, int], List[Row]]]:
    """{head N: {(program, width): [(ranks, GFLOP/s per node, efficiency)]}}
    of the strong or weak table, in ascending ranks."""
    out: Dict[int, Dict[Tuple[str, int], List[Row]]] = {}
    for head, w, _t, r, _g, _nodes, program, _n, _ms, _rate, per, _pct, eff in \
            table_rows(points, kind):
        out.setdefault(head, {}).setdefault((program, w), []).append((r, per, eff))
    for series in out.values():
        for line in series.values():
            line.sort()
    return out


def draw(points: Sequence[Any], doc: Dict[str, Any], out_dir: str,
         dpi: int = 100) -> List[str]:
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
