# SPDX-License-Identifier: BSD-3-Clause
"""results-gbench.json: a sweep in Google Benchmark's JSON output format, so
that its tools/compare.py (Debian: libbenchmark-tools,
/usr/share/benchmark/compare.py) reads two sweeps as two benchmark runs.

Every measured point is one benchmark named program/N:n/threads:t/width:w
(/ranks:r), with one repetition per measured round (real_time and cpu_time
the program's reported time: its own clock, wall time), a "FLOP/s" counter
(2 rows inner cols over that time, as a rate counter reports it), and the
aggregates Google Benchmark adds to repeated runs (mean, median, stddev,
cv) plus min and max, the spread. The context holds the real clock rate
(the mean "cpu MHz" of /proc/cpuinfo when the file is written) and the
caches.

compare.py's OVERALL_GEOMEAN is taken over every benchmark of each file,
shared or not, so two sweeps over different grids give a misleading overall
figure. `./scripts/sweep gbench-shared OLD NEW DIR` writes DIR/old.json and
DIR/new.json holding only the benchmarks both sweeps measured; compare.py
benchmarks DIR/old.json DIR/new.json then compares like with like.
"""

import json
import os
import statistics
import sys

FLOP_COUNTER = "FLOP/s"
MEASURED = ("PASS", "FAIL")


def _field(point, name):
    if isinstance(point, dict):
        return point.get(name)
    return getattr(point, name, None)


def name(point):
    parts = [_field(point, "program"), "N:%d" % _field(point, "n"),
             "threads:%d" % _field(point, "threads"), "width:%d" % _field(point, "width")]
    if _field(point, "ranks") is not None:
        parts.append("ranks:%d" % _field(point, "ranks"))
    if _field(point, "side") is not None:
        parts.append(_field(point, "side"))
    return "/".join(parts)


def clock_mhz(path="/proc/cpuinfo"):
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


def _size(text):
    text = str(text or "0")
    scale = {"K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}.get(text[-1:], 1)
    try:
        return int(text.rstrip("KMG")) * scale
    except ValueError:
        return 0


def _sharing(cpu_list):
    count = 0
    for part in str(cpu_list or "").split(","):
        first, _, last = part.partition("-")
        if first.isdigit() and (not last or last.isdigit()):
            count += int(last or first) - int(first) + 1
    return count


def context(doc, mhz=None):
    m = doc.get("machine") or {}
    caches = [{"type": c.get("type"), "level": int(c.get("level") or 0),
               "size": _size(c.get("size")),
               "num_sharing": _sharing(c.get("shared_cpu_list"))}
              for c in m.get("caches") or []]
    return {
        "date": doc.get("date"), "host_name": m.get("hostname"),
        "executable": "sweep", "num_cpus": m.get("cores"),
        "mhz_per_cpu": clock_mhz() if mhz is None else mhz,
        "cpu_scaling_enabled": False, "caches": caches,
        "load_avg": m.get("load_average") or [],
        "library_build_type": "release",
    }


def _entry(entry_name, family, threads, **fields):
    out = {"name": entry_name, "family_index": family,
           "per_family_instance_index": 0, "run_name": entry_name,
           "threads": threads, "time_unit": "ms"}
    out.update(fields)
    return out


def benchmarks(points):
    """The repetitions and aggregates of every measured point."""
    out = []
    family = 0
    for p in points:
        times = [t for t in (_field(p, "times_ms") or []) if t is not None]
        if _field(p, "verdict") not in MEASURED or not times:
            continue
        run_name = name(p)
        threads = _field(p, "threads")
        flop = 2.0 * _field(p, "rows") * _field(p, "inner") * _field(p, "cols")

        def rate(ms):
            return flop / (ms / 1000.0) if ms > 0 else 0.0
        reps = len(times)
        for i, ms in enumerate(times):
            out.append(_entry(run_name, family, threads, run_type="iteration",
                              repetitions=reps, repetition_index=i, iterations=1,
                              real_time=ms, cpu_time=ms, **{FLOP_COUNTER: rate(ms)}))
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
            out.append(_entry(run_name + "_" + agg, family, threads,
                              run_name=run_name, run_type="aggregate",
                              repetitions=reps, aggregate_name=agg,
                              aggregate_unit=unit, iterations=reps,
                              real_time=value, cpu_time=value,
                              **{FLOP_COUNTER: counter}))
        family += 1
    return out


def export(doc, points, mhz=None):
    """The Google Benchmark document of a sweep."""
    return {"context": context(doc, mhz), "benchmarks": benchmarks(points)}


def shared(old, new):
    """Two Google Benchmark documents cut to the benchmarks (by run_name)
    both hold, families renumbered in the same order on both sides."""
    def runs(doc):
        return {b.get("run_name", b["name"]) for b in doc["benchmarks"]}
    both = runs(old) & runs(new)
    order = sorted(both)

    def cut(doc):
        out = dict(doc)
        kept = [dict(b) for b in doc["benchmarks"]
                if b.get("run_name", b["name"]) in both]
        for b in kept:
            b["family_index"] = order.index(b.get("run_name", b["name"]))
        out["benchmarks"] = kept
        return out
    return cut(old), cut(new), sorted(runs(old) - both), sorted(runs(new) - both)


def _load(where):
    path = os.path.join(where, "results-gbench.json") if os.path.isdir(where) else where
    with open(path) as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or not isinstance(doc.get("benchmarks"), list):
        raise ValueError("%s is not a Google Benchmark document" % path)
    return doc


def main(argv, out=sys.stdout):
    """gbench-shared OLD NEW DIR: DIR/old.json and DIR/new.json, the shared
    benchmarks of two sweeps (folders or their results-gbench.json)."""
    if len(argv) != 3:
        print("usage: sweep gbench-shared OLD NEW DIR", file=sys.stderr)
        return 2
    try:
        old, new = _load(argv[0]), _load(argv[1])
        os.makedirs(argv[2], exist_ok=True)
        a, b, only_old, only_new = shared(old, new)
        for side, doc in (("old", a), ("new", b)):
            with open(os.path.join(argv[2], side + ".json"), "w") as f:
                json.dump(doc, f, indent=1)
                f.write("\n")
    except (OSError, ValueError) as e:
        print("sweep gbench-shared: %s" % e, file=sys.stderr)
        return 2
    runs = len({x.get("run_name", x["name"]) for x in a["benchmarks"]})
    print("%d benchmarks in both; left out: %d only in old, %d only in new"
          % (runs, len(only_old), len(only_new)), file=out)
    for label, names in (("old", only_old), ("new", only_new)):
        for n in names:
            print("  only in %s: %s" % (label, n), file=out)
    return 0
