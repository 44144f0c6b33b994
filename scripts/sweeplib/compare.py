# SPDX-License-Identifier: BSD-3-Clause
"""compare OLD NEW: the points two sweeps share, matched by
program, N, threads, width and ranks (the new build's points of an A/B
sweep).

Where both sweeps measured vantor_blas at the point in the same rounds, a
point is compared by its per-round ratio to vantor_blas, which a machine
that got faster or slower between the sweeps changes alike on both sides;
elsewhere by its absolute times. The statistic is the ratio new/old of the
medians; the test, one-sided, that the new values are larger than the old
ones times 1 + --max-slowdown: Mann-Whitney U with its exact distribution
over the pooled midranks (ties and small R included), Holm's step-down over
the compared points. A point that is not PASS on either side, or holds a
NaN, zero, negative or missing time, is ERROR and never passed; one whose
median is below the resolution is shown and never gated on; a gate that
cannot fire says so and fails. Two sweeps of different machines are not
gated unless --any-machine says so."""

import argparse
import math
import sys
from typing import Any, Dict, List, Optional, TextIO, Tuple

from . import naming, results, stats
from .constants import ALPHA, BASELINE, MIN_QUANTA, REFUSED  # noqa: F401
from .records import COORDINATE, Point, project


class CompareError(RuntimeError):
    """A comparison that cannot be made; str() is the one line why."""


def percentage(text: str) -> float:
    value = text[:-1] if text.endswith("%") else text
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not a percentage like 5%%" % text)
    if not math.isfinite(number) or number < 0:
        raise argparse.ArgumentTypeError("'%s' is not a percentage of 0 or more" % text)
    return number / 100.0


Points = Dict[Tuple, Point]


def _key(p: Point) -> Tuple:
    return project(p, COORDINATE)


def _load(where: str) -> Tuple[Dict[str, Any], Points]:
    doc = results.load(results.results_path(where))
    points: Points = {}
    for p in doc["points"]:
        if p.side in (None, "new"):
            points[_key(p)] = p
    return doc, points


def _bad(p: Point) -> Optional[str]:
    """Why the point's times cannot be judged, or None: a point that is not
    PASS, or a time that is missing, not a number, 0 or negative."""
    if p.verdict != "PASS":
        return "%s%s" % (p.verdict or "not finished",
                         ": " + p.message if p.message else "")
    times = list(p.round_times_ms.values()) or p.times_ms
    if not times:
        return "no measured time"
    for t in times:
        if t is None or not isinstance(t, (int, float)) or not math.isfinite(t) or t <= 0:
            return "time %s is not a time" % t
    return None


def _below(p: Point) -> bool:
    mid = p.time_median_ms
    return mid is not None and mid < MIN_QUANTA * (p.quantum_ms or 0.1)


def blas_ratios(points: Points, p: Point) -> List[float]:
    """p's time over vantor_blas's at the same N, threads and width, round by
    round, over the rounds both measured in one run; [] when there is none,
    or when vantor_blas's times are below the resolution (the ratio would
    inherit their steps)."""
    if p.program == BASELINE or p.ranks is not None:
        return []
    base = points.get(project(p, COORDINATE, program=BASELINE, ranks=None))
    if base is None or base.run != p.run or _bad(base) or _below(base):
        return []
    out: List[float] = []
    for r in sorted(set(p.round_times_ms) & set(base.round_times_ms), key=int):
        a, b = p.round_times_ms[r], base.round_times_ms[r]
        if a and b and a > 0 and b > 0:
            out.append(a / b)
    return out


def _median(values: List[float]) -> Optional[float]:
    ordered = sorted(values)
    k = len(ordered)
    return (ordered[k // 2] + ordered[(k - 1) // 2]) / 2.0 if k else None


def rows(old_points: Points, new_points: Points,
         max_slowdown: Optional[float]) -> List[Dict[str, Any]]:
    """One row per shared point: the two points, the basis ("vs blas",
    "absolute" or "below resolution"), the two samples, the ratio new/old
    of their medians (and on the "vs blas" basis the two ratios to
    vantor_blas it divides) and the one-sided exact p-value against
    1 + max_slowdown; bad says why a point cannot be judged, on either
    side alike."""
    threshold = 1.0 + (max_slowdown or 0.0)
    out: List[Dict[str, Any]] = []
    for key in sorted(set(old_points) & set(new_points),
                      key=lambda k: tuple((v is None, v) for v in k)):
        a, b = old_points[key], new_points[key]
        row: Dict[str, Any] = {"key": key, "old": a, "new": b, "basis": None,
                               "ratio": None, "p": None, "bad": None,
                               "old_ratio": None, "new_ratio": None, "min_p": None}
        out.append(row)
        why_new, why_old = _bad(b), _bad(a)
        if why_new or why_old:
            parts = []
            if why_new:
                parts.append("new " + why_new)
            if why_old:
                parts.append("old " + why_old)
            row["bad"] = "; ".join(parts)
            continue
        old_s, new_s = blas_ratios(old_points, a), blas_ratios(new_points, b)
        row["basis"] = "vs %s" % BASELINE
        if old_s and new_s:
            row["old_ratio"], row["new_ratio"] = _median(old_s), _median(new_s)
        else:
            old_s, new_s = a.measured_times() or a.times_ms, b.measured_times() or b.times_ms
            row["basis"] = "absolute"
        mo, mn = _median(old_s), _median(new_s)
        row["ratio"] = mn / mo if mo and mn is not None else None
        if _below(a) or _below(b):
            row["basis"] = "below resolution"
            continue
        row["p"] = stats.rank_sum_p([x * threshold for x in old_s], new_s)
        row["min_p"] = 1.0 / math.comb(len(old_s) + len(new_s), len(new_s))
    return out


def machine_id(doc: Dict[str, Any]) -> Dict[str, Any]:
    """What makes two sweeps' machines the same machine."""
    m = doc.get("machine") or {}
    return {"processor": m.get("processor"), "cores": m.get("cores"),
            "hostname": m.get("hostname")}


def _pins(doc: Dict[str, Any]) -> Any:
    sweep = doc.get("sweep") or {}
    return sweep.get("cpus") or sweep.get("pin")


def provenance_differences(old: Dict[str, Any], new: Dict[str, Any]) -> List[str]:
    """One line per difference between the two sweeps that changes what a
    time means."""
    out = []
    po, pn = old.get("provenance") or {}, new.get("provenance") or {}
    for name in ("values", "shape", "seed"):
        if po.get(name) != pn.get(name):
            out.append("%s %s, now %s" % (name, po.get(name), pn.get(name)))
    if _pins(old) != _pins(new):
        out.append("pin set %s, now %s" % (_pins(old), _pins(new)))
    mo, mn = machine_id(old), machine_id(new)
    for name in mo:
        if mo[name] != mn[name]:
            out.append("machine %s %s, now %s" % (name, mo[name], mn[name]))
    bo, bn = po.get("build") or {}, pn.get("build") or {}
    for name in ("flags", "build_type", "native", "compiler", "sanitize"):
        if bo.get(name) != bn.get(name):
            out.append("build %s differ" % name)
    return out


def _fmt(value: Optional[float], pattern: str) -> str:
    return "-" if value is None else pattern % value


def blind(table: List[Dict[str, Any]], alpha: float = ALPHA) -> Optional[str]:
    """Why a gate over these rows cannot fire, or None: no row judged, or
    too few rounds for any row's smallest exact p-value to reach Holm's
    first level."""
    judged = [r for r in table if r["p"] is not None]
    if not judged:
        below = sum(1 for r in table if r["basis"] == "below resolution")
        bad = sum(1 for r in table if r["bad"])
        why = []
        if bad:
            why.append("%d points not measured on both sides" % bad)
        if below:
            why.append("%d points below the resolution" % below)
        return "no point was judged%s" % (" (%s)" % ", ".join(why) if why else "")
    first = alpha / len(judged)
    if min(r["min_p"] for r in judged) >= first:
        most = max(judged, key=lambda r: len(r["old"].times_ms) + len(r["new"].times_ms))
        return ("%d and %d rounds: the exact test's smallest p-value %.3g cannot "
                "reach Holm's first level %.3g over %d points; measure more rounds"
                % (len(most["old"].times_ms), len(most["new"].times_ms),
                   most["min_p"], first, len(judged)))
    return None


def against(old_path: str, new_path: str, max_slowdown: Optional[float],
            out: Optional[TextIO] = None, any_machine: bool = False,
            quiet: bool = False) -> int:
    """Prints the comparison (to `out`, standard output by default); 0, 1
    when the gate fails or cannot fire, 2 when it cannot be made (a side
    unreadable, no point in common, another machine). quiet: the table goes
    to `out` only, the verdict lines to standard error."""
    name = naming.prefix("compare")
    stream = out if out is not None else sys.stdout
    try:
        old_doc, old = _load(old_path)
        new_doc, new = _load(new_path)
    except OSError as e:
        print("%scannot read %s: %s" % (name, e.filename or old_path, e.strerror or e),
              file=sys.stderr)
        return REFUSED
    except ValueError as e:
        print("%s%s" % (name, e), file=sys.stderr)
        return REFUSED
    table = rows(old, new, max_slowdown)
    if not table:
        print("%sno point of %s matches one of %s (%d and %d points): "
              "nothing to compare" % (name, new_path, old_path, len(new), len(old)),
              file=sys.stderr)
        return REFUSED
    differ = provenance_differences(old_doc, new_doc)
    other_machine = machine_id(old_doc) != machine_id(new_doc)
    print("\n# Compared with %s" % old_path, file=stream)
    for side, doc in (("old", old_doc), ("new", new_doc)):
        b = doc["provenance"].get("build") or {}
        print("%s: commit %s%s, %s, provenance %s" % (
            side, (b.get("commit") or "?")[:12], " (dirty)" if b.get("dirty") else "",
            doc.get("date"), doc["provenance_id"]), file=stream)
    for line in differ:
        print("differs: " + line, file=stream)
    print("\n| point | old median ms | new median ms | new/old | basis | p (exact "
          "Mann-Whitney U, one-sided) | old / %s | new / %s |" % (BASELINE, BASELINE),
          file=stream)
    print("|---|---|---|---|---|---|---|---|", file=stream)
    for row in table:
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            row["new"].label().replace(" (new)", ""),
            _fmt(row["old"].time_median_ms, "%.1f"),
            _fmt(row["new"].time_median_ms, "%.1f"), _fmt(row["ratio"], "%.3f"),
            row["basis"] or "ERROR: " + row["bad"], _fmt(row["p"], "%.3g"),
            _fmt(row["old_ratio"], "%.3f"), _fmt(row["new_ratio"], "%.3f")), file=stream)
    compared = [r for r in table if r["p"] is not None]
    print("\n%d points in both, %d only in old, %d only in new; %d compared, %d by "
          "their ratio to %s." % (
              len(table), len(set(old) - set(new)), len(set(new) - set(old)),
              len(compared), sum(1 for r in compared if r["basis"] != "absolute"),
              BASELINE), file=stream)
    below = sum(1 for r in table if r["basis"] == "below resolution")
    if below:
        print("%d points below the resolution (a median under %d quanta of the "
              "report): shown, never gated on." % (below, MIN_QUANTA), file=stream)
    if max_slowdown is None:
        return 0
    if other_machine and not any_machine:
        print("%s%s and %s ran on different machines (%s); not gated "
              "(--any-machine to gate anyway)" % (name, old_path, new_path, "; ".join(
                  x for x in differ if x.startswith("machine"))), file=sys.stderr)
        return REFUSED
    errors = slower = 0
    for r in table:
        if r["bad"]:
            errors += 1
            print("%sNOT PASSED %s: ERROR: %s"
                  % (naming.prefix(), r["new"].label(), r["bad"]), file=sys.stderr)
    levels, rejected = stats.holm([r["p"] for r in table], ALPHA)
    for r, level, hit in zip(table, levels, rejected):
        if hit and r["ratio"] is not None and r["ratio"] > 1.0 + max_slowdown:
            slower += 1
            print("%sSLOWER %s: median %.3f x the old one (%s, p = %.3g at "
                  "Holm level %.3g), more than the %g%% allowed" % (
                      naming.prefix(), r["new"].label().replace(" (new)", ""), r["ratio"],
                      r["basis"], r["p"], level or 0.0, max_slowdown * 100),
                  file=sys.stderr)
    why = blind(table)
    if why:
        print("%sthe gate could not fire: %s" % (name, why), file=sys.stderr)
    status = 1 if errors or slower or why else 0
    print("%s%s: %d compared, %d SLOWER, %d ERROR%s" % (
        name, "passed" if status == 0 else "FAILED", len(compared), slower, errors,
        "; the gate could not judge" if why else ""),
        file=sys.stderr if quiet else stream)
    return status


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(
        prog=naming.NAME + " compare", description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("old", metavar="OLD", help="a sweep's folder or results.json")
    parser.add_argument("new", metavar="NEW", help="a sweep's folder or results.json")
    parser.add_argument("--max-slowdown", type=percentage, default=None,
                        metavar="P%", help="exit 1 when a point is slower by more "
                        "than P%%%% beyond the noise (Holm over the points at "
                        "%g), is not PASS on either side, or when the gate "
                        "cannot fire" % ALPHA)
    parser.add_argument("--any-machine", action="store_true",
                        help="gate even when the two sweeps ran on different machines")
    args = parser.parse_args(argv)
    return against(args.old, args.new, args.max_slowdown, any_machine=args.any_machine)
