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
from typing import Any, Dict, List, Mapping, Union

from . import gbench
from .records import AXES, COLUMNS, KEY, MEASURED, Point, finite, project  # noqa: F401

SCHEMA = 3


def point_key(point: Union[Point, Mapping[str, Any]]) -> tuple:
    return project(point)


def label(point: Union[Point, Mapping[str, Any]]) -> str:
    """The label of a point record, or of a point's fields as a mapping."""
    if isinstance(point, Point):
        return point.label()
    parts = [str(point.get("program"))] + [
        "%s=%d" % (name, point[k]) for k, name in AXES.items()
        if point.get(k) is not None]
    text = " ".join(parts)
    side = point.get("side")
    return text if side is None else "%s (%s)" % (text, side)


def _replace(path: str, text: str) -> None:
    """Writes the file whole or not at all: a temporary beside it, renamed
    over it; the temporary is removed when anything fails."""
    tmp = "%s.tmp.%d" % (path, os.getpid())
    try:
        with open(tmp, "w", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        if not math.isfinite(value):
            return str(value)
        return "%.6g" % value
    if isinstance(value, list):
        return ("; " if value and isinstance(value[0], str) else " ").join(
            _cell(v) for v in value)
    return str(value)


def write_results(out_dir: str, doc: Dict[str, Any], points: List[Point]) -> None:
    """results.csv, results.json (doc plus the points) and the Google
    Benchmark export."""
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(COLUMNS)
    for p in points:
        writer.writerow([_cell(getattr(p, c)) for c in COLUMNS])
    _replace(os.path.join(out_dir, "results.csv"), buf.getvalue())
    whole = finite(dict(doc))
    whole["schema"] = SCHEMA
    whole["columns"] = COLUMNS
    whole["points"] = [p.to_json() for p in points]
    _replace(os.path.join(out_dir, "results.json"),
             json.dumps(whole, indent=1, allow_nan=False) + "\n")
    _replace(os.path.join(out_dir, "results-gbench.json"),
             json.dumps(gbench.export(whole, points), indent=1, allow_nan=False) + "\n")


def load(path: str) -> Dict[str, Any]:
    """The document of an earlier results.json, checked to be one this sweep
    wrote, its points as Point records. Raises ValueError naming what is
    wrong; OSError when unreadable."""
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
    try:
        doc["points"] = [Point.from_json(i, p) for i, p in enumerate(points)]
    except (TypeError, ValueError) as e:
        raise ValueError("%s: %s" % (path, e))
    return doc


def results_path(where: str) -> str:
    """results.json of a sweep folder, or the file itself."""
    return os.path.join(where, "results.json") if os.path.isdir(where) else where
