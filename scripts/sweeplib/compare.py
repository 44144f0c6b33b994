# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep compare OLD NEW: the points two sweeps share, matched by
program, N, threads, width and ranks, with the ratio of their median times
and a Mann-Whitney U p-value; with --max-slowdown P% it exits 1 when a point
is slower by more than P% and the difference is significant."""

import argparse
import math
import sys

from . import results, stats

ALPHA = 0.05


def percentage(text):
    value = text[:-1] if text.endswith("%") else text
    try:
        number = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not a percentage like 5%%" % text)
    if not math.isfinite(number) or number < 0:
        raise argparse.ArgumentTypeError("'%s' is not a percentage of 0 or more" % text)
    return number / 100.0


def _points(where):
    doc = results.load(results.results_path(where))
    return doc, {results.point_key(p): p for p in doc["points"]
                 if p["verdict"] in results.MEASURED and p["times_ms"]}


def rows(old, new):
    """One row per shared point: key, old and new medians, ratio new/old of
    the medians (above 1: slower) and the p-value."""
    out = []
    for key in sorted(set(old) & set(new), key=lambda k: tuple(
            (v is None, v) for v in k)):
        a, b = old[key], new[key]
        ratio = (b["time_median_ms"] / a["time_median_ms"]
                 if a["time_median_ms"] and b["time_median_ms"] is not None else None)
        out.append({"point": b, "old_ms": a["time_median_ms"],
                    "new_ms": b["time_median_ms"], "ratio": ratio,
                    "p": stats.mann_whitney(a["times_ms"], b["times_ms"])})
    return out


def slower(row, max_slowdown, alpha=ALPHA):
    return (row["ratio"] is not None and row["ratio"] > 1.0 + max_slowdown
            and row["p"] is not None and row["p"] < alpha)


def _fmt(value, pattern):
    return "-" if value is None else pattern % value


def against(old_path, new_path, max_slowdown, out=sys.stdout):
    """Prints the comparison; 0, 1 when the gate fails, 2 when a side
    cannot be read."""
    try:
        old_doc, old = _points(old_path)
        new_doc, new = _points(new_path)
    except (OSError, ValueError) as e:
        print("sweep compare: %s" % e, file=sys.stderr)
        return 2
    table = rows(old, new)
    print("\n# Compared with %s" % old_path, file=out)
    for name, doc in (("old", old_doc), ("new", new_doc)):
        b = doc["provenance"].get("build") or {}
        print("%s: commit %s%s, %s, provenance %s" % (
            name, (b.get("commit") or "?")[:12], " (dirty)" if b.get("dirty") else "",
            doc.get("date"), doc["provenance_id"]), file=out)
    print("\n| point | old median ms | new median ms | new/old | p (Mann-Whitney U) |",
          file=out)
    print("|---|---|---|---|---|", file=out)
    for row in table:
        print("| %s | %s | %s | %s | %s |" % (
            results.label(row["point"]), _fmt(row["old_ms"], "%.1f"),
            _fmt(row["new_ms"], "%.1f"), _fmt(row["ratio"], "%.3f"),
            _fmt(row["p"], "%.3g")), file=out)
    print("\n%d points in both, %d only in old, %d only in new." % (
        len(table), len(set(old) - set(new)), len(set(new) - set(old))), file=out)
    if max_slowdown is None:
        return 0
    bad = [r for r in table if slower(r, max_slowdown)]
    for r in bad:
        print("sweep: SLOWER %s: median %.3f x the old one (p = %.3g), more than "
              "the %g%% allowed" % (results.label(r["point"]), r["ratio"], r["p"],
                                    max_slowdown * 100), file=sys.stderr)
    return 1 if bad else 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="sweep compare", description=__doc__.split("\n\n")[0])
    parser.add_argument("old", metavar="OLD", help="a sweep's folder or results.json")
    parser.add_argument("new", metavar="NEW", help="a sweep's folder or results.json")
    parser.add_argument("--max-slowdown", type=percentage, default=None,
                        metavar="P%", help="exit 1 when a point is significantly "
                        "(p < %g) slower by more than P%%%%" % ALPHA)
    args = parser.parse_args(argv)
    return against(args.old, args.new, args.max_slowdown)
