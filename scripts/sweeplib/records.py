# SPDX-License-Identifier: BSD-3-Clause
"""The records a sweep passes from step to step: a point of the grid, a
round, and the sweep itself.

plan makes the Sweep and its Points; rounds fills each Point's checks and
round times and appends a Round per round; judge fills the statistics and
flags of every Point; write turns them into results.json through
Point.to_json, and --resume and compare read them back through
Point.from_json: one schema, in this file, for all three.
"""

import dataclasses
import json
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

# Which points are the same point of a grid; compare matches on these too.
# side is None in a sweep of one build, "new" or "old" in an A/B sweep
# (--baseline-build): the two builds' points of one coordinate.
KEY = ("program", "n", "threads", "width", "ranks", "side")

# Verdicts of measured points; ERROR points, and points whose rounds were not
# all run (verdict None), are measured again on --resume.
MEASURED = ("PASS", "FAIL")


@dataclass
class Point:
    """One program at one N, thread count, width and rank count.

    Set by plan: the coordinates, where the program is (path), what the
    inputs are, and the provenance digest of program and inputs. Set by
    rounds: checks (every run's check result, warm-ups too) and
    round_times_ms (measured round name -> ms). Set by judge: everything
    below "judged". flags holds one sentence per impossible or suspect
    value (a speedup above its bound, a rate above the peak, more workers
    than processors, a scaling against a point it never shared a run with).
    """
    program: str
    path: str
    n: int
    rows: int
    inner: int
    cols: int
    values: str
    seed: int
    threads: int
    width: int
    ranks: Optional[int] = None
    side: Optional[str] = None
    pin: Optional[str] = None
    cpus: Optional[int] = None       # processors in the mask the point ran on
    repeat: int = 1
    warmup: int = 0
    verdict: Optional[str] = None
    message: str = ""
    provenance: str = ""
    run: str = ""
    date: Optional[str] = None
    checks: List[float] = field(default_factory=list)
    round_times_ms: Dict[str, float] = field(default_factory=dict)
    # judged
    times_ms: List[float] = field(default_factory=list)
    check_result: Optional[float] = None
    check_bound: Optional[float] = None
    time_min_ms: Optional[float] = None
    time_median_ms: Optional[float] = None
    time_max_ms: Optional[float] = None
    spread: Optional[float] = None
    gflops: Optional[float] = None
    gflops_best: Optional[float] = None
    peak_gflops: Optional[float] = None
    pct_of_peak: Optional[float] = None
    speedup: Optional[float] = None
    efficiency: Optional[float] = None
    schedule_bound: Optional[float] = None
    block_row_num: Optional[int] = None
    chunk: Optional[int] = None
    vs_blas_median: Optional[float] = None
    vs_blas_min: Optional[float] = None
    vs_blas_max: Optional[float] = None
    vs_old_median: Optional[float] = None
    vs_old_low: Optional[float] = None
    vs_old_high: Optional[float] = None
    vs_old_p: Optional[float] = None
    slower: Optional[bool] = None
    startup_ms: Optional[float] = None
    startup_flag: Optional[bool] = None
    flags: List[str] = field(default_factory=list)
    # Further per-point figures other steps add (by name); written and read
    # back as they are.
    extra: Dict[str, Any] = field(default_factory=dict)

    def get(self, name, default=None):
        """The field (or extra figure) `name`, as a mapping would give it."""
        if name in _FIELD_NAMES:
            return getattr(self, name)
        return self.extra.get(name, default)

    def __getitem__(self, name):
        if name in _FIELD_NAMES:
            return getattr(self, name)
        return self.extra[name]

    def key(self):
        return tuple(getattr(self, k) for k in KEY)

    def coordinates(self):
        """The point's place in the grid after its program, as (name, value)."""
        out = [("N", self.n), ("threads", self.threads), ("width", self.width)]
        if self.ranks is not None:
            out.append(("ranks", self.ranks))
        return out

    def label(self):
        text = " ".join([self.program] + ["%s=%d" % c for c in self.coordinates()])
        return text if self.side is None else "%s (%s)" % (text, self.side)

    def measured_times(self):
        """The measured round times in round order."""
        return [self.round_times_ms[r] for r in sorted(self.round_times_ms, key=int)]

    def to_json(self):
        """The point as results.json holds it: every field, with NaN and
        infinities written as null and named in "nonfinite"."""
        out, nonfinite = {}, {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, float) and not math.isfinite(value):
                nonfinite[f.name] = str(value)
            out[f.name] = finite(value)
        out["nonfinite"] = nonfinite or None
        return out

    @classmethod
    def from_json(cls, i, data):
        """The point of a results.json object; raises ValueError naming the
        field that is missing or of another type."""
        if not isinstance(data, dict):
            raise ValueError("point %d is not an object" % (i + 1))
        for name, types in _REQUIRED.items():
            if name not in data:
                raise ValueError("point %d has no %s" % (i + 1, name))
            value = data[name]
            if isinstance(value, bool) or not isinstance(value, types):
                raise ValueError("point %d: %s is %s" % (i + 1, name, json.dumps(value)[:40]))
        if not all(_number(t) for t in data["times_ms"]):
            raise ValueError("point %d: times_ms holds something other than numbers" % (i + 1))
        if not all(t is None or _number(t) for t in data["round_times_ms"].values()):
            raise ValueError("point %d: round_times_ms holds something other than "
                             "numbers" % (i + 1))
        known = {f.name for f in dataclasses.fields(cls)}
        kept = {k: v for k, v in data.items() if k in known}
        nonfinite = data.get("nonfinite") or {}
        if isinstance(nonfinite, dict):
            for k, v in nonfinite.items():
                if k in known:
                    try:
                        kept[k] = float(v)
                    except (TypeError, ValueError):
                        pass
        for name in ("checks", "flags", "times_ms"):
            if not isinstance(kept.get(name), list):
                kept[name] = []
        if not isinstance(kept.get("extra"), dict):
            kept["extra"] = {}
        return cls(**kept)


_FIELD_NAMES = frozenset(f.name for f in dataclasses.fields(Point))


_NUMBER = (int, float)
# What a readable point must hold: field -> the types its value may have.
_REQUIRED = {
    "program": (str,), "n": (int,), "rows": (int,), "inner": (int,),
    "cols": (int,), "threads": (int,), "width": (int,),
    "ranks": (int, type(None)), "repeat": (int,), "warmup": (int,),
    "verdict": (str, type(None)), "times_ms": (list,), "round_times_ms": (dict,),
    "time_median_ms": _NUMBER + (type(None),), "provenance": (str,),
    "side": (str, type(None)),
}


def _number(value):
    return isinstance(value, _NUMBER) and not isinstance(value, bool)


def finite(value):
    """The value with every non-finite float replaced by None."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [finite(v) for v in value]
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    return value


@dataclass
class Round:
    """One round: its name ("warmup 1", or "1", "2", ... for measured ones),
    the order its points ran in, the load average around it and how long it
    took."""
    round: str
    order: List[str]
    started: str
    load_before: Optional[List[float]] = None
    load_after: Optional[List[float]] = None
    seconds: Optional[float] = None


@dataclass
class Sweep:
    """A planned sweep: the options, the programs, the inputs, the
    provenance, the points still to run (todo) and the points kept from an
    earlier run of the same provenance (kept)."""
    args: Any
    root: str
    paths: Dict[str, str]
    build: Dict[str, Any]
    sets: Dict[int, Dict[str, Any]]
    provenance: Dict[str, Any]
    provenance_id: str
    point_provenance: Dict[str, Any]
    todo: List[Point]
    kept: List[Point]
    baseline_paths: Dict[str, str] = field(default_factory=dict)
    baseline_build: Optional[Dict[str, Any]] = None
    cpus: Optional[List[int]] = None   # the processors the points may run on
    rounds: List[Round] = field(default_factory=list)
    peak: Optional[Dict[str, Any]] = None
    ceilings: Optional[Dict[str, Any]] = None   # roofline.measure's, or None
    startup: Dict[str, float] = field(default_factory=dict)
    # What each program's kernel ran (rounds.kernel_paths), by program and side.
    kernel_paths: Dict[str, Any] = field(default_factory=dict)
    notes: List[str] = field(default_factory=list)
    machine: Dict[str, Any] = field(default_factory=dict)
    date: Optional[str] = None
    argv: List[str] = field(default_factory=list)
    slower: List[Point] = field(default_factory=list)
    hosts: Optional[List[str]] = None
    alpha: Optional[float] = None

    def points(self):
        return self.kept + self.todo
