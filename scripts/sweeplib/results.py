# SPDX-License-Identifier: BSD-3-Clause
"""results.csv, results.json and results-gbench.json, rewritten after every
round, and read back for --resume and compare.

The files are replaced atomically (a temporary file renamed over the old
one), so an interrupted sweep leaves the rounds it finished, in files that are
whole. JSON has no NaN or infinity: such a number is written as null and the
point's "nonfinite" field names it ({"check_result": "nan"}).
"""

import csv
import io
import json
import math
import os

from . import gbench

SCHEMA = 2

COLUMNS = [
    "program", "path", "n", "rows", "inner", "cols", "values", "seed",
    "threads", "width", "ranks", "pin", "repeat", "warmup", "verdict",
    "message", "check_result", "check_bound", "time_min_ms", "time_median_ms",
    "time_max_ms", "spread", "gflops", "gflops_best", "pct_of_peak",
    "speedup", "efficiency", "schedule_bound", "block_row_num", "chunk",
    "vs_blas_median", "vs_blas_min", "vs_blas_max", "startup_ms",
    "startup_flag", "times_ms", "provenance", "run", "date",
]
# Only in results.json: the time of every measured round, by round number,
# and the point's place under the measured ceilings (roofline.py).
JSON_ONLY = ["round_times_ms", "roofline", "nonfinite"]

# Which points are the same point of a grid: compare matches on these too.
KEY = ("program", "n", "threads", "width", "ranks")

# Verdicts of measured points; ERROR points, and points whose rounds were not
# all run (verdict null), are measured again on --resume.
MEASURED = ("PASS", "FAIL")

_NUMBER = (int, float)
# What a readable point holds: field -> the types its value may have.
_POINT_FIELDS = {
    "program": (str,), "n": (int,), "rows": (int,), "inner": (int,),
    "cols": (int,), "threads": (int,), "width": (int,),
    "ranks": (int, type(None)), "repeat": (int,), "warmup": (int,),
    "verdict": (str, type(None)), "times_ms": (list,), "round_times_ms": (dict,),
    "time_median_ms": _NUMBER + (type(None),), "provenance": (str,),
}


def point_key(point):
    return tuple(point.get(k) for k in KEY)


def _coordinates(point):
    """The point's place in the grid after its program, as (name, value)."""
    fields = [("N", point["n"]), ("threads", point["threads"]),
              ("width", point["width"])]
    if point.get("ranks") is not None:
        fields.append(("ranks", point["ranks"]))
    return fields


def label(point):
    return " ".join([point["program"]] +
                    ["%s=%d" % field for field in _coordinates(point)])


def _replace(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w", newline="") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def _cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        if not math.isfinite(value):
            return str(value)
        return "%.6g" % value
    if isinstance(value, list):
        return " ".join(_cell(v) for v in value)
    return str(value)


def finite(value):
    """The value with every non-finite float replaced by None."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [finite(v) for v in value]
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    return value


def json_point(point):
    out = {}
    nonfinite = {}
    for c in COLUMNS + JSON_ONLY[:-1]:
        value = point.get(c)
        if isinstance(value, float) and not math.isfinite(value):
            nonfinite[c] = str(value)
        out[c] = finite(value)
    out["nonfinite"] = nonfinite or None
    return out


def write_results(out_dir, doc, points):
    """results.csv, results.json (doc plus the points) and the Google
    Benchmark export."""
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(COLUMNS)
    for p in points:
        writer.writerow([_cell(p.get(c)) for c in COLUMNS])
    _replace(os.path.join(out_dir, "results.csv"), buf.getvalue())
    whole = finite(dict(doc))
    whole["schema"] = SCHEMA
    whole["columns"] = COLUMNS
    whole["points"] = [json_point(p) for p in points]
    _replace(os.path.join(out_dir, "results.json"),
             json.dumps(whole, indent=1, allow_nan=False) + "\n")
    _replace(os.path.join(out_dir, "results-gbench.json"),
             json.dumps(gbench.export(whole, points), indent=1, allow_nan=False) + "\n")


def _check_point(i, p):
    if not isinstance(p, dict):
        return "point %d is not an object" % (i + 1)
    for field, types in _POINT_FIELDS.items():
        if field not in p:
            return "point %d has no %s" % (i + 1, field)
        value = p[field]
        if isinstance(value, bool) or not isinstance(value, types):
            return "point %d: %s is %s" % (i + 1, field, json.dumps(value)[:40])
    if not all(isinstance(t, _NUMBER) and not isinstance(t, bool)
               for t in p["times_ms"]):
        return "point %d: times_ms holds something other than numbers" % (i + 1)
    if not all(t is None or isinstance(t, _NUMBER)
               for t in p["round_times_ms"].values()):
        return "point %d: round_times_ms holds something other than numbers" % (i + 1)
    return None


def load(path):
    """The document of an earlier results.json, checked to be one this sweep
    wrote. Raises ValueError naming what is wrong; OSError when unreadable."""
    with open(path) as f:
        try:
            doc = json.load(f)
        except ValueError as e:
            raise ValueError("%s is not JSON (%s)" % (path, e))
    if not isinstance(doc, dict):
        raise ValueError("%s holds %s, not a sweep's results" % (
            path, type(doc).__name__ if doc is not None else "null"))
    if doc.get("schema") != SCHEMA:
        raise ValueError("%s has schema %s, not %d" % (
            path, json.dumps(doc.get("schema"))[:20], SCHEMA))
    if not isinstance(doc.get("provenance"), dict) or \
            not isinstance(doc.get("provenance_id"), str):
        raise ValueError("%s records no provenance" % path)
    points = doc.get("points")
    if not isinstance(points, list):
        raise ValueError("%s holds no list of points" % path)
    for i, p in enumerate(points):
        why = _check_point(i, p)
        if why:
            raise ValueError("%s: %s" % (path, why))
    return doc


def results_path(where):
    """results.json of a sweep folder, or the file itself."""
    return os.path.join(where, "results.json") if os.path.isdir(where) else where
