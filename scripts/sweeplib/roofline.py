# SPDX-License-Identifier: BSD-3-Clause
"""The measured ceilings of a sweep and each point's place under them.

probe() runs vantor_stream (memory ceilings and the cache sizes) for every
thread count of the sweep, under the sweep's --pin; parse() reads its lines
and refuses any other. annotate() gives every point of a modelled program
a "roofline" field: the model's bytes and intensity per level
(intensity.model), each level's ceiling (the best of its read-only and
read-write bandwidths times the intensity there), the compute ceiling
(vantor_peak), the one that bounds the point and the point's share of it.
"""

import os
import re
import subprocess
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import intensity

_CACHE = re.compile(r"cache level=([1-9]) type=(Data|Unified) size=([0-9]+) "
                    r"shared_cpus=([0-9,-]+)")
_STREAM = re.compile(r"(read|readwrite|triad) level=(L[1-9]|memory) "
                     r"threads=([0-9]+) bytes=([0-9]+) isa=([a-z0-9]+) "
                     r"([0-9]+\.[0-9]{2}) GB/s")
# The streams a level's ceiling is the best of; the triad is the
# independent figure at the memory level, not a ceiling.
CEILING_KINDS = ("read", "readwrite")
# What perf stat would count per point, where the machine has counters.
PERF_EVENTS = "cycles,instructions,LLC-load-misses"


class CeilingError(ValueError):
    """Output of vantor_stream that is not what it documents."""


def _cpu_count(text: str) -> int:
    count = 0
    for part in text.split(","):
        first, _, last = part.partition("-")
        if not first.isdigit() or (last and not last.isdigit()):
            raise CeilingError("shared_cpus %r is not a processor list" % text)
        if last and int(last) < int(first):
            raise CeilingError("shared_cpus %r runs backwards" % text)
        count += int(last or first) - int(first) + 1
    return count


def parse(text: str) -> Dict[str, Any]:
    """{"caches": [{"level", "type", "size", "sharing"}], "lines": [{"kind",
    "level", "threads", "bytes", "isa", "gbps"}]} from vantor_stream's
    output. Raises CeilingError naming the first line that is malformed, a
    level without a cache, a working set that does not fit its level, a
    measurement given twice, or output without caches or measurements."""
    caches: List[Dict[str, Any]] = []
    lines: List[Dict[str, Any]] = []
    seen: set = set()
    for number, line in enumerate(text.splitlines(), 1):
        m = _CACHE.fullmatch(line)
        if m:
            if lines:
                raise CeilingError("line %d: a cache after the measurements" % number)
            level = int(m.group(1))
            if any(c["level"] == level for c in caches):
                raise CeilingError("line %d: a second cache at level %d"
                                   % (number, level))
            caches.append({"level": level, "type": m.group(2),
                           "size": int(m.group(3)),
                           "sharing": _cpu_count(m.group(4))})
            continue
        m = _STREAM.fullmatch(line)
        if not m:
            raise CeilingError("line %d is not a vantor_stream line: %r"
                               % (number, line[:80]))
        entry: Dict[str, Any] = {
            "kind": m.group(1), "level": m.group(2), "threads": int(m.group(3)),
            "bytes": int(m.group(4)), "isa": m.group(5), "gbps": float(m.group(6))}
        key = (entry["kind"], entry["level"], entry["threads"])
        if key in seen:
            raise CeilingError("line %d: %s %s threads=%d a second time"
                               % ((number,) + key))
        seen.add(key)
        if entry["level"] != "memory":
            cache = [c for c in caches if "L%d" % c["level"] == entry["level"]]
            if not cache:
                raise CeilingError("line %d: no cache at %s" % (number, entry["level"]))
            if entry["bytes"] * min(entry["threads"], cache[0]["sharing"]) > \
                    cache[0]["size"]:
                raise CeilingError("line %d: %d bytes a thread do not fit %s"
                                   % (number, entry["bytes"], entry["level"]))
        if entry["gbps"] <= 0:
            raise CeilingError("line %d: %s GB/s is no bandwidth" % (number, m.group(6)))
        lines.append(entry)
    if not caches:
        raise CeilingError("no cache line")
    if not lines:
        raise CeilingError("no measurement line")
    return {"caches": caches, "lines": lines}


def merge(parts: List[Dict[str, Any]]) -> Dict[str, Any]:
    """One ceilings record from several runs' parse(): the caches of the
    first, the lines of all, a measurement given by two runs kept at its
    higher figure."""
    best: Dict[Any, Dict[str, Any]] = {}
    for part in parts:
        for x in part["lines"]:
            key = (x["kind"], x["level"], x["threads"])
            if key not in best or x["gbps"] > best[key]["gbps"]:
                best[key] = x
    return {"caches": parts[0]["caches"] if parts else [],
            "lines": sorted(best.values(), key=lambda x: (
                x["threads"], x["level"] == "memory", x["level"], x["kind"]))}


def ceiling(ceilings: Optional[Dict[str, Any]], level: str, threads: int,
            kinds: Tuple[str, ...] = CEILING_KINDS) -> Optional[float]:
    """The best GB/s of the streams `kinds` at `level` ("L1" ... "memory")
    on `threads`; None when none was measured."""
    figures = [x["gbps"] for x in (ceilings or {}).get("lines", [])
               if x["kind"] in kinds and x["level"] == level
               and x["threads"] == threads]
    return max(figures) if figures else None


def levels(ceilings: Optional[Dict[str, Any]]) -> List[str]:
    """The levels measured, innermost first."""
    names = {x["level"] for x in (ceilings or {}).get("lines", [])}
    return sorted(names, key=lambda n: (n == "memory", n))


def probe(build_path: str, thread_counts: List[int], pin: Optional[str], timeout: float,
          trials: int = 3, min_ms: int = 20) -> Dict[str, Any]:
    """Runs vantor_stream T for every thread count T (1 and T each); the
    merged ceilings. Raises CeilingError or OSError."""
    command = ([] if pin is None else ["taskset", "-c", pin]) + [build_path]
    parts = []
    for t in sorted(set(thread_counts)):
        run = subprocess.run(command + ["--trials", str(trials), "--min-ms",
                                        str(min_ms), str(t)],
                             capture_output=True, stdin=subprocess.DEVNULL,
                             timeout=timeout)
        if run.returncode != 0:
            why = run.stderr.decode(errors="replace").strip().splitlines()
            raise CeilingError("vantor_stream %d: exit status %d: %s" % (
                t, run.returncode, why[0] if why else "no message"))
        parts.append(parse(run.stdout.decode(errors="replace")))
    return merge(parts)


def compute_ceiling(peak: Optional[Dict[str, Any]], kernel: Dict[str, Any],
                    threads: int) -> Optional[float]:
    """GFLOP/s of the kernel's instruction set on `threads` (vantor_peak's
    best line of it, over the kernel's lanes); None when not measured."""
    rates = [x["gflops"] for x in (peak or {}).get("lines") or []
             if x["isa"] == kernel["isa"] and x["threads"] == threads]
    return max(rates) / kernel["lanes"] if rates else None


def place(point: Any, ceilings: Optional[Dict[str, Any]], peak: Optional[Dict[str, Any]],
          isa: Optional[str] = None) -> Optional[Dict[str, Any]]:
    """The "roofline" field of one point, or None when its program has no
    modelled kernel or there are no ceilings. The kernel is the one of the
    path the point's program ran (its "kernel_path", else `isa`); the
    compute ceiling is vantor_peak's line of that path (of the model's
    instruction set when vantor_peak has no line of that name) on the
    point's thread count, times the share of the workers that get block
    rows."""
    isa = point.get("kernel_path") or isa
    kernel = intensity.kernel_of(point["program"], isa)
    if kernel is None or not ceilings or point.get("ranks") is not None:
        return None
    if isa and kernel["lanes"] == 1 and any(
            x["isa"] == isa for x in (peak or {}).get("lines") or []):
        kernel = dict(kernel, isa=isa)
    m = intensity.model(point, ceilings["caches"], kernel)
    if m is None:
        return None
    t = point["threads"]
    out = {"flops": m["flops"], "workers": m["workers"], "levels": {}}
    top = compute_ceiling(peak, kernel, t)
    out["compute_gflops"] = top * m["workers"] / t if top else None
    bounds = []
    if out["compute_gflops"]:
        bounds.append((out["compute_gflops"], "compute"))
    for name, figures in m["levels"].items():
        gbps = ceiling(ceilings, name, t)
        entry = {k: figures[k] for k in ("bytes", "intensity", "capacity")}
        entry["ceiling_gbps"] = gbps
        entry["attainable_gflops"] = (gbps * figures["intensity"]
                                      if gbps is not None else None)
        if gbps is not None:
            bounds.append((entry["attainable_gflops"], name))
        for k in ("a", "b", "c", "pack"):
            if k in figures:
                entry["bytes_" + k] = figures[k]
        out["levels"][name] = entry
    if not bounds:
        return None
    top, name = min(bounds)
    out["bound_by"] = name
    out["bound_gflops"] = top
    rate = point.get("gflops")
    out["pct_of_bound"] = 100.0 * rate / top if rate and top else None
    # Where the point sits on the plot: at the intensity of the memory level
    # that bounds it; a compute-bound point at that of the tightest level.
    memory = [(v["attainable_gflops"], k) for k, v in out["levels"].items()
              if v["attainable_gflops"] is not None]
    out["placed_at"] = name if name != "compute" else min(memory)[1] if memory else None
    out["intensity"] = (out["levels"][out["placed_at"]]["intensity"]
                        if out["placed_at"] else None)
    return out


def _fields(point: Any) -> Any:
    """A point as a mapping: a dict, a record that reads like one (get and
    []), or a plain record's attributes."""
    return point if hasattr(point, "get") else vars(point)


def _set(point: Any, value: Optional[Dict[str, Any]]) -> None:
    if isinstance(point, dict):
        point["roofline"] = value
    else:
        point.roofline = value   # a sweep record's declared field


def annotate(points: List[Any], ceilings: Optional[Dict[str, Any]],
             peak: Optional[Dict[str, Any]], isa: Optional[str] = None) -> None:
    """Sets every point's "roofline" field (None where there is no model);
    `isa` the path a point's program took where the point does not say
    (its "kernel_path"): VANTOR_ISA, None for the model's default."""
    for p in points:
        _set(p, place(_fields(p), ceilings, peak, isa))


def table(points: List[Any]) -> List[str]:
    """summary.md's lines: each modelled point, the ceiling bounding it and
    its share of that ceiling."""
    rows = [p for p in map(_fields, points)
            if p.get("roofline") and p.get("verdict") == "PASS"]
    if not rows:
        return []
    lines = ["## Roofline: the ceiling that bounds each point", "",
             "| program | N | threads | width | GFLOP/s | bound by | ceiling "
             "GFLOP/s | % of it | FLOP/byte there |", "|---|---|---|---|---|---|---|---|---|"]
    for p in sorted(rows, key=lambda p: (p["n"], p["threads"], p["program"], p["width"])):
        r = p["roofline"]
        placed = r.get("intensity")
        lines.append("| %s | %d | %d | %d | %.2f | %s | %.2f | %s | %s |" % (
            p["program"], p["n"], p["threads"], p["width"], p.get("gflops") or 0.0,
            r["bound_by"], r["bound_gflops"],
            "-" if r["pct_of_bound"] is None else "%.1f" % r["pct_of_bound"],
            "-" if placed is None else "%.3g" % placed))
    return lines + [""]


def perf_counters() -> Optional[str]:
    """None when `perf stat` counts cycles, instructions and last-level
    cache misses here; otherwise the one line that says why not."""
    try:
        run = subprocess.run(["perf", "stat", "-x", ",", "-e", PERF_EVENTS, "true"],
                             capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "perf stat cannot be run (%s): no counters recorded" % e
    missing = [line.split(",")[2] for line in run.stderr.decode(errors="replace").splitlines()
               if line.count(",") >= 2 and line.split(",")[0].startswith("<not")]
    if run.returncode != 0 or missing:
        return ("perf stat counts no %s on this machine: no counters recorded"
                % (", ".join(missing) or PERF_EVENTS))
    return None


def _find(build: str, name: str) -> Optional[str]:
    for sub in ("", "tools", "bin"):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def measure(build: str, thread_counts: List[int], pin: Optional[str], timeout: float,
            notes: List[str], say: Callable[[str], None]) -> Optional[Dict[str, Any]]:
    """The sweep's ceilings before its rounds: vantor_stream for every
    thread count; None, with a note, when it is not built, and said on
    standard error too when it fails. Notes too whether perf stat has
    counters here."""
    why = perf_counters()
    if why:
        notes.append(why)
    path = _find(build, "vantor_stream")
    if path is None:
        # A build without it (a stand-in, an older one): the summary's notes
        # say so; standard error is kept for what went wrong.
        notes.append("vantor_stream is not in %s: no memory ceilings, no roofline"
                     % build)
        return None
    try:
        return probe(path, thread_counts, pin, timeout)
    except (CeilingError, OSError, subprocess.TimeoutExpired) as e:
        note = "vantor_stream: %s: no memory ceilings, no roofline" % e
        say("sweep: " + note)
        notes.append(note)
        return None
