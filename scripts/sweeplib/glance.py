# SPDX-License-Identifier: BSD-3-Clause
"""What a sweep prints for a person: a line for each step before the rounds,
one line per finished round on a pipe (a terminal has the progress bar), and
at the end a short verdict (the best point of each program, its ratio to the
baseline, the gate's outcome, the flags) whose last line agrees with the exit
status. summary.md holds the rest."""

import os
import sys
from typing import Dict, List, Optional, TextIO

from . import constants, naming
from .records import Point, Sweep


class View:
    """Where the lines go: standard error for what happens on the way,
    `on_terminal` choosing between the progress bar and round lines."""

    def __init__(self, on_terminal: bool) -> None:
        self.on_terminal = on_terminal

    def say(self, line: str) -> None:
        print(line, file=sys.stderr, flush=True)

    def round_done(self, sweep: Sweep) -> None:
        """One line per finished measured round, on a pipe only."""
        if self.on_terminal or not sweep.rounds:
            return
        r = sweep.rounds[-1]
        points = sweep.points()
        bad = ["%d %s" % (_count(points, v), v) for v in ("FAIL", "ERROR")
               if _count(points, v)]
        print("%sround %s of %d done in %.1f s (%d points%s)"
              % (naming.prefix(), r.round, sweep.args.repeats, r.seconds or 0.0,
                 len(points), "".join(", " + b for b in bad)),
              file=sys.stderr, flush=True)


def _count(points: List[Point], verdict: str) -> int:
    return sum(1 for p in points if p.verdict == verdict)


def best_points(points: List[Point]) -> List[Point]:
    """The passing point of each program (rank count and build) with the
    highest median GFLOP/s, fastest first."""
    best: Dict[tuple, Point] = {}
    for p in points:
        if p.verdict != "PASS" or not p.gflops:
            continue
        who = (p.program, p.ranks, p.side)
        if who not in best or p.gflops > (best[who].gflops or 0.0):
            best[who] = p
    return sorted(best.values(), key=lambda p: -(p.gflops or 0.0))


def ratio_text(p: Point) -> str:
    """The point's paired ratio to the baseline as the verdict shows it:
    never a figure built on a time below the resolution."""
    if p.program == constants.BASELINE:
        return "(the baseline)"
    if p.vs_blas_median is None:
        return "no paired %s point" % constants.BASELINE
    if p.vs_blas_below_resolution:
        return "ratio to %s not shown: a time below the resolution" % constants.BASELINE
    return "%.3g x the speed of %s (%.3g-%.3g)" % (
        p.vs_blas_median, constants.BASELINE, p.vs_blas_min or 0.0, p.vs_blas_max or 0.0)


def lines(sweep: Sweep, gate: int) -> List[str]:
    """The verdict, at most about 20 lines, the last naming the counts."""
    points = sweep.points()
    out = []
    a = sweep.args
    out.append("%sN %s, threads %s, widths %s; %d measured rounds" % (
        naming.prefix(), " ".join(map(str, a.n)), " ".join(map(str, a.threads)),
        " ".join(map(str, a.block)), a.repeats))
    best = best_points(points)
    shown = best[:8]
    if shown:
        out.append("best point of each program (median GFLOP/s; paired, min-max):")
    for p in shown:
        name = p.program + ("" if p.ranks is None else " (%d ranks)" % p.ranks) + \
            ("" if p.side is None else " [%s]" % p.side)
        out.append("  %-18s N=%d threads=%d width=%d  %8.4g GFLOP/s  %s" % (
            name, p.n, p.threads, p.width, p.gflops or 0.0, ratio_text(p)))
    if len(best) > len(shown):
        out.append("  and %d more programs (summary.md)" % (len(best) - len(shown)))
    below = [p for p in points if p.below_resolution]
    flagged = [p for p in points if p.flags]
    if below:
        out.append("%d points below the resolution (median under %g ms): marked, "
                   "never gated on" % (len(below), constants.MIN_QUANTA * constants.QUANTUM_MS))
    if flagged:
        out.append("%d points flagged (summary.md says why)" % len(flagged))
    if a.max_slowdown is not None:
        if sweep.gate_blind:
            out.append("gate: could not fire: %s" % sweep.gate_blind)
        elif sweep.slower:
            out.append("gate: %d points SLOWER than the old build by over %g%%" % (
                len(sweep.slower), a.max_slowdown * 100))
        elif a.baseline_build:
            out.append("gate: no point slower than the old build by over %g%%"
                       % (a.max_slowdown * 100))
    if a.baseline:
        out.append("comparison with %s: %s" % (
            a.baseline, os.path.join(a.out, "compare.md")))
    out.append("summary: %s" % os.path.join(a.out, "summary.md"))
    failed, errors, slower = _count(points, "FAIL"), _count(points, "ERROR"), len(sweep.slower)
    status = verdict_status(points, gate)
    blind = "; the gate could not judge" if sweep.gate_blind else ""
    out.append("%s%s: %d points: %d passed, %d SLOWER, %d FAIL, %d ERROR%s" % (
        naming.prefix(), "passed" if status == 0 else "FAILED", len(points),
        len(points) - failed - errors, slower, failed, errors, blind))
    return out


def verdict_status(points: List[Point], gate: int) -> int:
    bad = any(p.verdict in ("FAIL", "ERROR") for p in points)
    return constants.FAILED if bad or gate else constants.OK


def verdict(sweep: Sweep, gate: int, stream: Optional[TextIO] = None) -> int:
    """Names every point that failed or could not be measured on standard
    error, prints the verdict; the exit status."""
    for p in sweep.points():
        if p.verdict == "FAIL":  # ERROR points were named when they happened
            print("%s%s %s: %s" % (naming.prefix(), p.verdict, p.label(), p.message),
                  file=sys.stderr)
    out = stream or sys.stdout
    out.write("\n".join(lines(sweep, gate)) + "\n")
    out.flush()
    return verdict_status(sweep.points(), gate)
