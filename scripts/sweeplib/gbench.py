# SPDX-License-Identifier: BSD-3-Clause
"""results-gbench.json: a sweep in Google Benchmark's JSON output format, so
that its tools/compare.py (Debian: libbenchmark-tools,
/usr/share/benchmark/compare.py) reads two sweeps as two benchmark runs.

Every measured point is one benchmark named program/N:n/threads:t/width:w
(/ranks:r, and /new or /old in an A/B sweep), with one repetition per
measured round (real_time and cpu_time the program's reported time in
microseconds, compare.py's own unit: its own clock, wall time), a "FLOP/s" counter
(2 rows inner cols over that time, as a rate counter reports it), and the
aggregates Google Benchmark adds to repeated runs (mean, median, stddev,
cv) plus min and max, the spread. The context holds the real clock rate
(the mean "cpu MHz" of /proc/cpuinfo when the file is written), the
caches, and the sweep's own: vantor_version, vantor_commit, vantor_dirty
and vantor_pin.

compare.py's OVERALL_GEOMEAN is taken over every benchmark of each file,
shared or not, so two sweeps over different grids give a misleading overall
figure. `./scripts/sweep gbench-shared OLD NEW DIR` writes DIR/old.json and
DIR/new.json holding only the benchmarks both sweeps measured, matched as
compare matches points (an A/B sweep's new build's, without the /new);
compare.py benchmarks DIR/old.json DIR/new.json then compares like with
like. Nothing in common is an error (exit status 2).
"""

import json
import os
import statistics
import sys
from typing import Any, Dict, List, Optional, TextIO, Tuple

from . import naming
from .constants import MEASURED, REFUSED
from .records import AXES, KEY, project

FLOP_COUNTER = "FLOP/s"
TIME_UNIT = "us"
# Microseconds in a reported millisecond.
_US = 1000.0
# The names of KEY's axes in a benchmark's name.
_NAMES = {"n": "N", "threads": "threads", "width": "width", "ranks": "ranks"}
Doc = Dict[str, Any]


def _field(point: Any, name: str) -> Any:
    if isinstance(point, dict):
        return point.get(name)
    return getattr(point, name, None)


def name(point: Any) -> str:
    """program/N:n/threads:t/width:w(/ranks:r)(/side), from the point's KEY."""
    values = dict(zip(KEY, project(point if isinstance(point, dict) else point, KEY)))
    parts = [str(values["program"])]
    for k in AXES:
        if values.get(k) is not None:
            parts.append("%s:%d" % (_NAMES.get(k, k), values[k]))
    if values.get("side") is not None:
        parts.append(str(values["side"]))
    return "/".join(parts)


def clock_mhz(path: str = "/proc/cpuinfo") -> int:
    """The mean of the "cpu MHz" lines, 0 when there are none."""
    rates = []
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    try:
                        rates.append(float(line.split(":", 1)[1]))
                    except ValueError:
                        pass
    except OSError:
        pass
    return round(sum(rates) / len(rates)) if rates else 0


def _size(text: Any) -> int:
    text = str(text or "0")
    scale = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}.get(text[-1:], 1)
    try:
        return int(text.rstrip("KMG")) * scale
    except ValueError:
        return 0


def _sharing(cpu_list: Any) -> int:
    count = 0
    for part in str(cpu_list or "").split(","):
        first, _, last = part.partition("-")
        if first.isdigit() and (not last or last.isdigit()):
            count += int(last or first) - int(first) + 1
    return count


def context(doc: Doc, mhz: Optional[int] = None) -> Dict[str, Any]:
    m = doc.get("machine") or {}
    b = doc.get("build") or {}
    caches = [{"type": c.get("type"), "level": int(c.get("level") or 0),
               "size": _size(c.get("size")),
               "num_sharing": _sharing(c.get("shared_cpu_list"))}
              for c in m.get("caches") or []]
    return {
        "date": doc.get("date"), "host_name": m.get("hostname"),
        "executable": "vantor_sweep", "num_cpus": m.get("cores"),
        "mhz_per_cpu": clock_mhz() if mhz is None else mhz,
        "cpu_scaling_enabled": False, "caches": caches,
        "load_avg": m.get("load_average") or [],
        "library_build_type": "release",
        "vantor_version": doc.get("version") or b.get("project_version"),
        "vantor_commit": b.get("commit"), "vantor_dirty": b.get("dirty"),
        "vantor_pin": (doc.get("sweep") or {}).get("pin"),
    }


def _entry(entry_name: str, family: int, threads: int, **fields: Any) -> Dict[str, Any]:
    out = {"name": entry_name, "family_index": family,
           "per_family_instance_index": 0, "run_name": entry_name,
           "threads": threads, "time_unit": TIME_UNIT}
    out.update(fields)
    return out


def benchmarks(points: List[Any]) -> List[Dict[str, Any]]:
    """The repetitions and aggregates of every measured point."""
    out: List[Dict[str, Any]] = []
    family = 0
    for p in points:
        times = [t for t in (_field(p, "times_ms") or []) if t is not None]
        if _field(p, "verdict") not in MEASURED or not times:
            continue
        run_name = name(p)
        threads = _field(p, "threads")
        flop = 2.0 * _field(p, "rows") * _field(p, "inner") * _field(p, "cols")

        def rate(ms: float) -> float:
            return flop / (ms / 1000.0) if ms > 0 else 0.0
        reps = len(times)
        for i, ms in enumerate(times):
            out.append(_entry(run_name, family, threads, run_type="iteration",
                              repetitions=reps, repetition_index=i, iterations=1,
                              real_time=ms * _US, cpu_time=ms * _US,
                              **{FLOP_COUNTER: rate(ms)}))
        mean = statistics.fmean(times)
        stddev = statistics.stdev(times) if reps > 1 else 0.0
        rates = [rate(ms) for ms in times]
        aggregates = [
            ("mean", "time", mean, statistics.fmean(rates)),
            ("median", "time", statistics.median(times), statistics.median(rates)),
            ("stddev", "time", stddev, statistics.stdev(rates) if reps > 1 else 0.0),
            ("cv", "percentage", stddev / mean if mean else 0.0,
             (statistics.stdev(rates) / statistics.fmean(rates))
             if reps > 1 and statistics.fmean(rates) else 0.0),
            ("min", "time", min(times), max(rates)),
            ("max", "time", max(times), min(rates)),
        ]
        for agg, unit, value, counter in aggregates:
            if unit == "time":
                value *= _US
            out.append(_entry(run_name + "_" + agg, family, threads,
                              run_name=run_name, run_type="aggregate",
                              repetitions=reps, aggregate_name=agg,
                              aggregate_unit=unit, iterations=reps,
                              real_time=value, cpu_time=value,
                              **{FLOP_COUNTER: counter}))
        family += 1
    return out


def export(doc: Doc, points: List[Any], mhz: Optional[int] = None) -> Doc:
    """The Google Benchmark document of a sweep."""
    return {"context": context(doc, mhz), "benchmarks": benchmarks(points)}


def _run_of(b: Dict[str, Any]) -> str:
    return str(b.get("run_name", b["name"]))


def _matched(run: str) -> Optional[str]:
    """The name a benchmark is matched by across two sweeps, as compare
    matches points: an A/B sweep's new build's without "/new"; None for
    its old build's, which are not compared across sweeps."""
    if run.endswith("/old"):
        return None
    return run[:-len("/new")] if run.endswith("/new") else run


def shared(old: Doc, new: Doc) -> Tuple[Doc, Doc, List[str], List[str]]:
    """Two Google Benchmark documents cut to the benchmarks both hold,
    matched by name as compare matches points, renamed to the matched name
    and their families renumbered in the same order on both sides."""
    def runs(doc: Doc) -> set:
        return {m for m in (_matched(_run_of(b)) for b in doc["benchmarks"]) if m}
    both = runs(old) & runs(new)
    order = sorted(both)

    def cut(doc: Doc) -> Doc:
        out = dict(doc)
        kept = []
        for b in doc["benchmarks"]:
            run = _run_of(b)
            m = _matched(run)
            if m not in both:
                continue
            b = dict(b)
            b["name"] = m + b["name"][len(run):] if b["name"].startswith(run) else b["name"]
            b["run_name"] = m
            b["family_index"] = order.index(m)
            kept.append(b)
        out["benchmarks"] = kept
        return out
    return cut(old), cut(new), sorted(runs(old) - both), sorted(runs(new) - both)


def _load(where: str) -> Doc:
    path = os.path.join(where, "results-gbench.json") if os.path.isdir(where) else where
    with open(path) as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or not isinstance(doc.get("benchmarks"), list):
        raise ValueError("%s is not a Google Benchmark document" % path)
    return doc


def main(argv: List[str], out: Optional[TextIO] = None) -> int:
    """gbench-shared OLD NEW DIR: DIR/old.json and DIR/new.json, the shared
    benchmarks of two sweeps (folders or their results-gbench.json); 2 when
    they share none."""
    out = out or sys.stdout
    who = naming.prefix("gbench-shared")
    if len(argv) != 3:
        print("usage: %s gbench-shared OLD NEW DIR" % naming.NAME, file=sys.stderr)
        return REFUSED
    try:
        old, new = _load(argv[0]), _load(argv[1])
        a, b, only_old, only_new = shared(old, new)
        if not a["benchmarks"]:
            print("%s%s and %s share no benchmark (%d and %d): nothing written"
                  % (who, argv[0], argv[1], len(only_old), len(only_new)),
                  file=sys.stderr)
            return REFUSED
        os.makedirs(argv[2], exist_ok=True)
        for side, doc in (("old", a), ("new", b)):
            with open(os.path.join(argv[2], side + ".json"), "w") as f:
                json.dump(doc, f, indent=1)
                f.write("\n")
    except OSError as e:
        print("%s%s: %s" % (who, getattr(e, "filename", None) or argv[2],
                            e.strerror or e), file=sys.stderr)
        return REFUSED
    except ValueError as e:
        print("%s%s" % (who, e), file=sys.stderr)
        return REFUSED
    runs = len({_run_of(x) for x in a["benchmarks"]})
    print("%d benchmarks in both; left out: %d only in old, %d only in new"
          % (runs, len(only_old), len(only_new)), file=out)
    for label, names in (("old", only_old), ("new", only_new)):
        for n in names:
            print("  only in %s: %s" % (label, n), file=out)
    return 0
