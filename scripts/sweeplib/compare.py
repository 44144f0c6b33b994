# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep compare OLD NEW: the points two sweeps share, matched by
program, N, threads, width and ranks (the new build's points of an A/B
sweep).

Where both sweeps measured vantor_blas at the point in the same rounds, a
point is compared by its per-round ratio to vantor_blas, which a machine
that got faster or slower between the sweeps changes alike on both sides;
elsewhere by its absolute times. The statistic is the ratio new/old of the
medians; the test, one-sided, that the new values are larger than the old
ones times 1 + --max-slowdown: Mann-Whitney U with its exact distribution
over the pooled midranks (ties and small R included), Holm's step-down over
the compared points. A point that is not PASS, or holds a NaN, negative or
missing time, is never passed. Two sweeps of different machines are not
gated unless --any-machine says so."""

import argparse
import math
import sys

from . import results, stats

ALPHA = 0.05
BASELINE = "vantor_blas"
# Exit status when the comparison cannot be made.
REFUSED = 2


class CompareError(RuntimeError):
    """A comparison that cannot be made; str() is the one line why."""


def percentage(text):
    value = text[:-1] if text.endswith("%") else text
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not a percentage like 5%%" % text)
    if not math.isfinite(number) or number < 0:
        raise argparse.ArgumentTypeError("'%s' is not a percentage of 0 or more" % text)
    return number / 100.0


def _key(p):
    return (p.program, p.n, p.threads, p.width, p.ranks)


def _load(where):
    doc = results.load(results.results_path(where))
    points = {}
    for p in doc["points"]:
        if p.side in (None, "new"):
            points[_key(p)] = p
    return doc, points


def _bad(p):
    """Why the point cannot be passed, or None."""
    if p.verdict != "PASS":
        return "%s%s" % (p.verdict or "not finished",
                         ": " + p.message if p.message else "")
    times = list(p.round_times_ms.values()) or p.times_ms
    if not times:
        return "no measured time"
    for t in times:
        if t is None or not isinstance(t, (int, float)) or not math.isfinite(t) or t < 0:
            return "time %s is not a time" % t
    return None


def blas_ratios(points, p):
    """p's time over vantor_blas's at the same N, threads and width, round by
    round, over the rounds both measured in one run; [] when there is none."""
    if p.program == BASELINE or p.ranks is not None:
        return []
    base = points.get((BASELINE, p.n, p.threads, p.width, None))
    if base is None or base.run != p.run or _bad(base):
        return []
    out = []
    for r in sorted(set(p.round_times_ms) & set(base.round_times_ms), key=int):
        a, b = p.round_times_ms[r], base.round_times_ms[r]
        if a and b and a > 0 and b > 0:
            out.append(a / b)
    return out


def _median(values):
    ordered = sorted(values)
    k = len(ordered)
    return (ordered[k // 2] + ordered[(k - 1) // 2]) / 2.0 if k else None


def rows(old_points, new_points, max_slowdown):
    """One row per shared point: the two points, the basis ("vs blas" or
    "absolute"), the two samples, the ratio new/old of their medians and the
    one-sided exact p-value against 1 + max_slowdown; bad says why a point
    cannot be passed."""
    threshold = 1.0 + (max_slowdown or 0.0)
    out = []
    for key in sorted(set(old_points) & set(new_points),
                      key=lambda k: tuple((v is None, v) for v in k)):
        a, b = old_points[key], new_points[key]
        row = {"key": key, "old": a, "new": b, "basis": None, "ratio": None,
               "p": None, "bad": None}
        out.append(row)
        why_new, why_old = _bad(b), _bad(a)
        if why_new or why_old:
            row["bad"] = ("new " + why_new) if why_new else ("old " + why_old)
            continue
        old_s, new_s = blas_ratios(old_points, a), blas_ratios(new_points, b)
        row["basis"] = "vs %s" % BASELINE
        if not old_s or not new_s:
            old_s, new_s = a.measured_times() or a.times_ms, b.measured_times() or b.times_ms
            row["basis"] = "absolute"
        mo, mn = _median(old_s), _median(new_s)
        row["ratio"] = mn / mo if mo else None
        row["p"] = stats.rank_sum_p([x * threshold for x in old_s], new_s)
    return out


def machine_id(doc):
    """What makes two sweeps' machines the same machine."""
    m = doc.get("machine") or {}
    return {"processor": m.get("processor"), "cores": m.get("cores"),
            "hostname": m.get("hostname")}


def _pins(doc):
    sweep = doc.get("sweep") or {}
    return sweep.get("cpus") or sweep.get("pin")


def provenance_differences(old, new):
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


def _fmt(value, pattern):
    return "-" if value is None else pattern % value


def against(old_path, new_path, max_slowdown, out=sys.stdout, any_machine=False):
    """Prints the comparison; 0, 1 when the gate fails, 2 when it cannot be
    made (a side unreadable, no point in common, another machine)."""
    try:
        old_doc, old = _load(old_path)
        new_doc, new = _load(new_path)
    except (OSError, ValueError) as e:
        print("sweep compare: %s" % e, file=sys.stderr)
        return REFUSED
    table = rows(old, new, max_slowdown)
    if not table:
        print("sweep compare: no point of %s matches one of %s (%d and %d points): "
              "nothing to compare" % (new_path, old_path, len(new), len(old)),
              file=sys.stderr)
        return REFUSED
    differ = provenance_differences(old_doc, new_doc)
    other_machine = machine_id(old_doc) != machine_id(new_doc)
    print("\n# Compared with %s" % old_path, file=out)
    for name, doc in (("old", old_doc), ("new", new_doc)):
        b = doc["provenance"].get("build") or {}
        print("%s: commit %s%s, %s, provenance %s" % (
            name, (b.get("commit") or "?")[:12], " (dirty)" if b.get("dirty") else "",
            doc.get("date"), doc["provenance_id"]), file=out)
    for line in differ:
        print("differs: " + line, file=out)
    print("\n| point | old median ms | new median ms | new/old | basis | p (exact "
          "Mann-Whitney U, one-sided) |", file=out)
    print("|---|---|---|---|---|---|", file=out)
    for row in table:
        print("| %s | %s | %s | %s | %s | %s |" % (
            row["new"].label().replace(" (new)", ""),
            _fmt(row["old"].time_median_ms, "%.1f"),
            _fmt(row["new"].time_median_ms, "%.1f"), _fmt(row["ratio"], "%.3f"),
            row["basis"] or row["bad"], _fmt(row["p"], "%.3g")), file=out)
    compared = [r for r in table if r["p"] is not None]
    print("\n%d points in both, %d only in old, %d only in new; %d compared, %d by "
          "their ratio to %s." % (
              len(table), len(set(old) - set(new)), len(set(new) - set(old)),
              len(compared), sum(1 for r in compared if r["basis"] != "absolute"),
              BASELINE), file=out)
    if max_slowdown is None:
        return 0
    if other_machine and not any_machine:
        print("sweep compare: %s and %s ran on different machines (%s); not gated "
              "(--any-machine to gate anyway)" % (old_path, new_path, "; ".join(
                  x for x in differ if x.startswith("machine"))), file=sys.stderr)
        return REFUSED
    failed = 0
    for r in table:
        if r["bad"] and r["bad"].startswith("new "):
            failed += 1
            print("sweep: NOT PASSED %s: %s" % (r["new"].label(), r["bad"]),
                  file=sys.stderr)
    levels, rejected = stats.holm([r["p"] for r in table], ALPHA)
    for r, level, hit in zip(table, levels, rejected):
        if hit and r["ratio"] is not None and r["ratio"] > 1.0 + max_slowdown:
            failed += 1
            print("sweep: SLOWER %s: median %.3f x the old one (%s, p = %.3g at "
                  "Holm level %.3g), more than the %g%% allowed" % (
                      r["new"].label().replace(" (new)", ""), r["ratio"], r["basis"],
                      r["p"], level, max_slowdown * 100), file=sys.stderr)
    return 1 if failed else 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="sweep compare", description=__doc__.split("\n\n")[0])
    parser.add_argument("old", metavar="OLD", help="a sweep's folder or results.json")
    parser.add_argument("new", metavar="NEW", help="a sweep's folder or results.json")
    parser.add_argument("--max-slowdown", type=percentage, default=None,
                        metavar="P%", help="exit 1 when a point is slower by more "
                        "than P%%%% beyond the noise (Holm over the points at "
                        "%g), or is not PASS in NEW" % ALPHA)
    parser.add_argument("--any-machine", action="store_true",
                        help="gate even when the two sweeps ran on different machines")
    args = parser.parse_args(argv)
    return against(args.old, args.new, args.max_slowdown, any_machine=args.any_machine)
