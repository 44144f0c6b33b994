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
import typing
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from .constants import MEASURED, QUANTUM_MS  # noqa: F401  (MEASURED: callers')
from .options import Options

# Which points are the same point of a grid; compare matches on these too.
# side is None in a sweep of one build, "new" or "old" in an A/B sweep
# (--baseline-build): the two builds' points of one coordinate. Every key
# of the sweep is a projection of this one (project); a new axis is one
# entry here, one field of Point and one name in AXES.
KEY: Tuple[str, ...] = ("program", "n", "threads", "width", "ranks", "side")
# The name each axis of the grid has in labels, in KEY's order; an axis
# whose value is None (ranks outside --ranks) is left out of a label.
AXES: Dict[str, str] = {"n": "N", "threads": "threads", "width": "width",
                        "ranks": "ranks"}


def without(*names: str) -> Tuple[str, ...]:
    """KEY without the fields `names`, in KEY's order."""
    unknown = set(names) - set(KEY)
    if unknown:
        raise KeyError("not fields of KEY: %s" % ", ".join(sorted(unknown)))
    return tuple(k for k in KEY if k not in names)


# A point's place in the grid whichever build ran it: what pairs the new and
# old points of an A/B sweep, and what compare matches two sweeps on.
COORDINATE: Tuple[str, ...] = without("side")


PointLike = Union["Point", Mapping[str, Any]]


def project(point: PointLike, names: Tuple[str, ...] = KEY,
            **override: Any) -> Tuple[Any, ...]:
    """The values of the fields `names` of a point (a record or a mapping
    of its fields), some replaced by `override`: project(p, COORDINATE,
    program=BASELINE) is the key of the baseline's point at p's place."""
    unknown = set(override) - set(names)
    if unknown:
        raise KeyError("override of fields not projected: %s" % ", ".join(sorted(unknown)))
    get = point.get if isinstance(point, Mapping) else \
        (lambda k: getattr(point, k))
    return tuple(override[k] if k in override else get(k) for k in names)


def _field(default: Any = None, *, factory: Any = None, csv: bool = True,
           required: bool = False) -> Any:
    """A Point field: csv says whether results.csv has a column of it,
    required whether a readable results.json point must hold it (with a
    value of its annotated type)."""
    meta = {"csv": csv, "required": required}
    if factory is not None:
        return field(default_factory=factory, metadata=meta)
    return field(default=default, metadata=meta)


def _req(csv: bool = True) -> Any:
    """A field without a default that every readable point holds."""
    return field(metadata={"csv": csv, "required": True})


@dataclass
class Point:
    """One program at one N, thread count, width and rank count.

    Set by plan: the coordinates, where the program is (path), what the
    inputs are, and the provenance digest of program and inputs. Set by
    rounds: checks (every run's check result, warm-ups too) and
    round_times_ms (measured round name -> ms). Set by judge: everything
    below "judged". flags holds one sentence per impossible or suspect
    value (a speedup above its bound, a rate above the peak, more workers
    than processors, a scaling against a point it never shared a run with,
    a time below the report's resolution).
    """
    program: str = _req()
    path: str = _req()
    n: int = _req()
    rows: int = _req()
    inner: int = _req()
    cols: int = _req()
    values: str = _req()
    seed: int = _req()
    threads: int = _req()
    width: int = _req()
    ranks: Optional[int] = _field(required=True)
    side: Optional[str] = _field(required=True)
    pin: Optional[str] = _field()
    cpus: Optional[int] = _field()       # processors in the mask the point ran on
    repeat: int = _field(1, required=True)
    warmup: int = _field(0, required=True)
    verdict: Optional[str] = _field(required=True)
    message: str = _field("")
    # judged
    check_result: Optional[float] = _field()
    check_bound: Optional[float] = _field()
    time_min_ms: Optional[float] = _field()
    time_median_ms: Optional[float] = _field(required=True)
    time_max_ms: Optional[float] = _field()
    spread: Optional[float] = _field()
    # The resolution of the reported times, and whether the median is below
    # MIN_QUANTA of it (then no ratio of it is gated on or shown as a figure).
    quantum_ms: float = _field(QUANTUM_MS)
    below_resolution: Optional[bool] = _field()
    gflops: Optional[float] = _field()
    gflops_best: Optional[float] = _field()
    peak_gflops: Optional[float] = _field()
    pct_of_peak: Optional[float] = _field()
    speedup: Optional[float] = _field()
    efficiency: Optional[float] = _field()
    schedule_bound: Optional[float] = _field()
    block_row_num: Optional[int] = _field()
    chunk: Optional[int] = _field()
    vs_blas_median: Optional[float] = _field()
    vs_blas_min: Optional[float] = _field()
    vs_blas_max: Optional[float] = _field()
    # The ratio to vantor_blas is built on a time below the resolution.
    vs_blas_below_resolution: Optional[bool] = _field()
    vs_old_median: Optional[float] = _field()
    vs_old_low: Optional[float] = _field()
    vs_old_high: Optional[float] = _field()
    vs_old_p: Optional[float] = _field()
    slower: Optional[bool] = _field()
    # The gate's Holm level of this point and its exact lower bound there.
    gate_level: Optional[float] = _field()
    gate_low: Optional[float] = _field()
    startup_ms: Optional[float] = _field()
    startup_flag: Optional[bool] = _field()
    # vantor_mpi's points: the one-process program with as many workers in
    # all, and the median per-round ratio of its time to this point's.
    one_process: Optional[str] = _field()
    vs_one_process: Optional[float] = _field()
    # What the point's kernel ran (rounds.kernel_paths): the path a program
    # that chooses one took; the baseline's OpenBLAS kernel and the
    # variables that forced it, if any.
    kernel_path: Optional[str] = _field()
    blas_kernel: Optional[str] = _field()
    blas_forced_by: Optional[List[str]] = _field()
    # A point of ranks (scaling.annotate): its grid PRxPC, the hosts it ran
    # on, its rate per node, the nodes' peak and its share of it; vantor_mpi's
    # paired time ratio to vantor_scalapack (median, min, max); the strong
    # efficiency against the fewest ranks at its N, and under --weak the N it
    # was grown from and its weak efficiency.
    grid: Optional[str] = _field()
    nodes: Optional[int] = _field()
    gflops_per_node: Optional[float] = _field()
    nodes_peak_gflops: Optional[float] = _field()
    pct_of_nodes_peak: Optional[float] = _field()
    vs_scalapack: Optional[float] = _field()
    vs_scalapack_min: Optional[float] = _field()
    vs_scalapack_max: Optional[float] = _field()
    strong_efficiency: Optional[float] = _field()
    weak_base_n: Optional[int] = _field()
    weak_efficiency: Optional[float] = _field()
    flags: List[str] = _field(factory=list)
    times_ms: List[float] = _field(factory=list, required=True)
    provenance: str = _field("", required=True)
    run: str = _field("")
    date: Optional[str] = _field()
    # The roofline's figures of the point (roofline.place), or None.
    roofline: Optional[Dict[str, Any]] = _field(csv=False)
    checks: List[float] = _field(factory=list, csv=False)
    round_times_ms: Dict[str, Optional[float]] = _field(factory=dict, csv=False,
                                                        required=True)
    # Further per-point figures other steps add (by name); written and read
    # back as they are.
    extra: Dict[str, Any] = _field(factory=dict, csv=False)

    def get(self, name: str, default: Any = None) -> Any:
        """The field (or extra figure) `name`, as a mapping would give it."""
        if name in _FIELD_NAMES:
            return getattr(self, name)
        return self.extra.get(name, default)

    def __getitem__(self, name: str) -> Any:
        if name in _FIELD_NAMES:
            return getattr(self, name)
        return self.extra[name]

    def key(self) -> Tuple[Any, ...]:
        return project(self)

    def coordinates(self) -> List[Tuple[str, Any]]:
        """The point's place in the grid after its program, as (name, value)."""
        return [(label, getattr(self, k)) for k, label in AXES.items()
                if getattr(self, k) is not None]

    def label(self) -> str:
        text = " ".join([self.program] + ["%s=%d" % c for c in self.coordinates()])
        return text if self.side is None else "%s (%s)" % (text, self.side)

    def measured_times(self) -> List[float]:
        """The measured round times in round order."""
        return [t for t in (self.round_times_ms[r]
                            for r in sorted(self.round_times_ms, key=int))
                if t is not None]

    def to_json(self) -> Dict[str, Any]:
        """The point as results.json holds it: every field, with NaN and
        infinities written as null and named in "nonfinite"."""
        out: Dict[str, Any] = {}
        nonfinite: Dict[str, str] = {}
        for f in dataclasses.fields(self):
            value = getattr(self, f.name)
            if isinstance(value, float) and not math.isfinite(value):
                nonfinite[f.name] = str(value)
            out[f.name] = finite(value)
        out["nonfinite"] = nonfinite or None
        return out

    @classmethod
    def from_json(cls, i: int, data: Any) -> "Point":
        """The point of a results.json object; raises ValueError naming the
        field that is missing or of another type."""
        if not isinstance(data, dict):
            raise ValueError("point %d is not an object" % (i + 1))
        for name, types in REQUIRED.items():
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
        kept = {k: v for k, v in data.items() if k in _FIELD_NAMES}
        # Figures an older sweep kept in "extra" are fields now.
        extra: Dict[str, Any] = kept["extra"] if isinstance(kept.get("extra"), dict) else {}
        for k in list(extra):
            if k in _FIELD_NAMES and kept.get(k) is None:
                kept[k] = extra.pop(k)
        nonfinite = data.get("nonfinite") or {}
        if isinstance(nonfinite, dict):
            for k, v in nonfinite.items():
                if k in _FIELD_NAMES:
                    try:
                        kept[k] = float(v)
                    except (TypeError, ValueError):
                        pass
        for name in ("checks", "flags", "times_ms"):
            if not isinstance(kept.get(name), list):
                kept[name] = []
        kept["extra"] = extra
        return cls(**kept)


_FIELD_NAMES = frozenset(f.name for f in dataclasses.fields(Point))


def _types(hint: Any) -> Tuple[type, ...]:
    """The JSON types a value of the annotation `hint` may have."""
    origin = typing.get_origin(hint)
    if origin is Union:
        return tuple(t for a in typing.get_args(hint) for t in _types(a))
    if origin is not None:
        return (origin,)
    if hint is float:
        return (int, float)
    return (hint,)


_HINTS = typing.get_type_hints(Point)
# What a readable point must hold: field -> the types its value may have,
# from the fields marked required and their annotations.
REQUIRED: Dict[str, Tuple[type, ...]] = {
    f.name: _types(_HINTS[f.name]) for f in dataclasses.fields(Point)
    if f.metadata.get("required")}
_REQUIRED = REQUIRED
# The columns of results.csv: the fields that have one, in their order.
COLUMNS: List[str] = [f.name for f in dataclasses.fields(Point) if f.metadata.get("csv", True)]

_NUMBER = (int, float)


def _number(value: Any) -> bool:
    return isinstance(value, _NUMBER) and not isinstance(value, bool)


def finite(value: Any) -> Any:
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
    args: Options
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
    # Every round's start-up time of each program and thread count
    # (rounds.startup_key -> [ms]); startup holds their medians.
    startup_runs: Dict[str, List[float]] = field(default_factory=dict)
    # What each program's kernel ran (rounds.kernel_paths), by program and side.
    kernel_paths: Dict[str, Any] = field(default_factory=dict)
    notes: List[str] = field(default_factory=list)
    machine: Dict[str, Any] = field(default_factory=dict)
    date: Optional[str] = None
    argv: List[str] = field(default_factory=list)
    slower: List[Point] = field(default_factory=list)
    hosts: Optional[List[str]] = None
    alpha: Optional[float] = None
    # Why the A/B gate could not fire (too few rounds, nothing judged), or
    # None when it could.
    gate_blind: Optional[str] = None

    def points(self) -> List[Point]:
        return self.kept + self.todo
