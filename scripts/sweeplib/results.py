"""results.csv and results.json, rewritten after every point, and summary.md.

Both files are replaced atomically (a temporary file renamed over the old
one), so an interrupted sweep leaves the points it finished, in files that are
whole, and --resume can read them back.
"""

import csv
import io
import json
import math
import os

COLUMNS = [
    "program", "n", "rows", "inner", "cols", "values", "seed", "threads",
    "width", "pin", "repeat", "warmup", "verdict", "message", "check_result",
    "check_bound", "time_min_ms", "time_median_ms", "time_max_ms", "spread",
    "gflops", "speedup", "efficiency", "schedule_bound", "block_row_num",
    "chunk", "times_ms", "date",
]

# What makes two points the same measurement, for --resume.
KEY = ("program", "n", "rows", "inner", "cols", "values", "seed", "threads",
       "width", "pin", "repeat", "warmup")

# Verdicts of measured points; ERROR points are measured again on --resume.
MEASURED = ("PASS", "FAIL")


def point_key(point):
    return tuple(point.get(k) for k in KEY)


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
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            return str(value)
        return "%.6g" % value
    if isinstance(value, list):
        return " ".join(_cell(v) for v in value)
    return str(value)


def _json_value(value):
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)  # JSON has no inf or nan
    return value


def write_results(out_dir, meta, points):
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(COLUMNS)
    for p in points:
        writer.writerow([_cell(p.get(c)) for c in COLUMNS])
    _replace(os.path.join(out_dir, "results.csv"), buf.getvalue())
    doc = dict(meta)
    doc["columns"] = COLUMNS
    doc["points"] = [{c: _json_value(p.get(c)) for c in COLUMNS} for p in points]
    _replace(os.path.join(out_dir, "results.json"),
             json.dumps(doc, indent=1) + "\n")


def load_points(out_dir):
    """The points of an earlier results.json in out_dir ([] when there is
    none). Raises ValueError when the file is there but unreadable."""
    path = os.path.join(out_dir, "results.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        doc = json.load(f)
    points = doc.get("points")
    if not isinstance(points, list):
        raise ValueError("%s holds no list of points" % path)
    return [p for p in points if isinstance(p, dict)]


def _fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def write_summary(out_dir, meta, points, baseline="vantor_blas"):
    """summary.md: per size, the best passing configuration of every program
    (highest GFLOP/s) and its ratio to the baseline's best, then every point
    that did not pass."""
    lines = ["# Sweep summary", ""]
    m, b = meta["machine"], meta["build"]
    lines.append("%s, %s cores; %s; %s; commit %s; %s; %s values, seed %s."
                 % (m["processor"], m["cores"], b.get("compiler_version") or b.get("compiler"),
                    b.get("compile_flags") or b.get("cxx_flags"), b.get("commit"),
                    meta["date"], meta["sweep"]["values"], meta["sweep"]["seed"]))
    lines.append("")
    sizes = sorted({(p["n"], p.get("rows"), p.get("inner"), p.get("cols"))
                    for p in points}, key=lambda s: s[0])
    for n, rows, inner, cols in sizes:
        here = [p for p in points if p["n"] == n and p.get("verdict") == "PASS"
                and p.get("gflops") is not None]
        lines.append("## N = %d (%s x %s x %s)" % (n, rows, inner, cols))
        lines.append("")
        best = {}
        for p in here:
            if p["program"] not in best or p["gflops"] > best[p["program"]]["gflops"]:
                best[p["program"]] = p
        if not best:
            lines += ["No passing point with a measurable time.", ""]
            continue
        base = best.get(baseline)
        lines.append("| program | threads | width | median ms | GFLOP/s | "
                     "speedup | schedule bound | vs %s |" % baseline)
        lines.append("|---|---|---|---|---|---|---|---|")
        for program in sorted(best, key=lambda q: -best[q]["gflops"]):
            p = best[program]
            ratio = p["gflops"] / base["gflops"] if base else None
            lines.append("| %s | %d | %d | %s | %s | %s | %s | %s |" % (
                program, p["threads"], p["width"], _fmt(p["time_median_ms"], "%.1f"),
                _fmt(p["gflops"]), _fmt(p.get("speedup")),
                _fmt(p.get("schedule_bound")), _fmt(ratio, "%.3f")))
        lines.append("")
    bad = [p for p in points if p.get("verdict") != "PASS"]
    lines.append("## Points that did not pass: %d" % len(bad))
    lines.append("")
    for p in bad:
        lines.append("- %s %s N=%d threads=%s width=%s: %s" % (
            p.get("verdict"), p["program"], p["n"], p.get("threads"),
            p.get("width"), p.get("message") or ""))
    _replace(os.path.join(out_dir, "summary.md"), "\n".join(lines) + "\n")
