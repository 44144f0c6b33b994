# SPDX-License-Identifier: BSD-3-Clause
"""Everything a sweep needs before its first run, checked: the folders,
the programs of one or two builds, the inputs, the provenance, the grid of
points and the points kept from an earlier run. Any fault found here
refuses the sweep (Refusal, one line, exit status 2) before a program
runs."""

import errno
import fcntl
import hashlib
import json
import os
import subprocess
import tempfile
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

from . import inputs, machine, results, scaling, stats
from .constants import (ALPHA, BASELINE, DEFAULT_PROGRAMS, DEFAULT_REPEAT,  # noqa: F401
                        OPTIONAL_PROGRAMS)
from .options import Options
from .records import MEASURED, Point, Sweep

Say = Callable[[str], None]
T = TypeVar("T")
# The lock file in --out that one sweep at a time holds.
LOCK = ".sweep.lock"
# The open lock of this process's sweep (held until the process ends).
_locks: List[int] = []
# Where a checkout's build is, in the order the sweep looks: the preset's
# folder, then the one the README's one-line build makes.
BUILD_FOLDERS = (os.path.join("build", "release"), "build")


class Refusal(RuntimeError):
    """A sweep that must not start; str() is the one line that says why."""


def sha256_file(path: str) -> str:
    digest_ = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest_.update(chunk)
    return digest_.hexdigest()


def digest(value: Any) -> str:
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


def find_program(build: str, name: str) -> Optional[str]:
    """The executable `name` in the build folder or one of its subfolders
    that hold programs, or the executable at the path `name`; None when
    there is none."""
    if os.sep in name:
        path = os.path.abspath(name)
        return path if os.path.isfile(path) and os.access(path, os.X_OK) else None
    if name in ("", ".", ".."):
        return None
    for sub in ("", "programs", "tools", "bin"):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def default_build(root: str, here: str) -> str:
    """The build a sweep uses when --build is not given: the folder of the
    sweep itself when it holds the programs (an installed sweep), else the
    first of BUILD_FOLDERS in the checkout that holds vantor_sse, else the
    preset's folder (which the refusal then names)."""
    if find_program(here, "vantor_sse"):
        return here
    for sub in BUILD_FOLDERS:
        folder = os.path.join(root, sub)
        if find_program(folder, "vantor_sse"):
            return folder
    return os.path.join(root, BUILD_FOLDERS[0])


def build_hint(root: str, build: str) -> str:
    return ("build them with: cmake -S %s -B %s -DCMAKE_BUILD_TYPE=Release "
            "&& cmake --build %s -j$(nproc)" % (root, build, build))


def cache_home() -> str:
    """The user's cache folder for the sweep's inputs."""
    base = os.environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantor", "inputs")


def new_out_folder(cwd: str, stamp: str) -> str:
    """A folder name under cwd that does not exist yet: sweep-STAMP, or
    sweep-STAMP-2, -3, ..."""
    base = os.path.join(cwd, "sweep-" + stamp)
    path, k = base, 1
    while os.path.exists(path):
        k += 1
        path = "%s-%d" % (base, k)
    return path


def fold(values: Sequence[T]) -> List[T]:
    """The values in their first order, each once."""
    seen: set = set()
    out: List[T] = []
    for v in values:
        if v not in seen:
            seen.add(v)
            out.append(v)
    return out


def _folder(path: str, what: str) -> None:
    """Makes the folder and checks that a file can be written in it."""
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise Refusal("%s %s is not a folder that can be made: %s"
                      % (what, path, e.strerror or e))
    if not os.path.isdir(path):
        raise Refusal("%s %s is not a folder" % (what, path))
    try:
        fd, probe = tempfile.mkstemp(prefix=".sweep-probe-", dir=path)
        os.close(fd)
        os.remove(probe)
    except OSError as e:
        raise Refusal("%s %s is not writable: %s" % (what, path, e.strerror or e))


def parse_cpu_list(text: str) -> List[int]:
    """The processors of a list like 0-3,8,10-11 as a sorted list; raises
    ValueError."""
    out: set = set()
    for part in text.split(","):
        low, _, high = part.strip().partition("-")
        a = int(low)
        b = int(high) if high else a
        if a < 0 or b < a:
            raise ValueError(part)
        out.update(range(a, b + 1))
    return sorted(out)


def _allowed() -> List[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def check_pin(pin: Optional[str]) -> List[int]:
    """The processors the points run on: those of --pin (checked with
    taskset), else those this process may run on."""
    if pin is None:
        return _allowed()
    try:
        probe = subprocess.run(["taskset", "-c", pin, "true"],
                               capture_output=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise Refusal("--pin needs taskset (util-linux): %s" % e)
    if probe.returncode != 0:
        why = probe.stderr.decode(errors="replace").strip().splitlines()
        raise Refusal("--pin %s is not a usable processor list: %s"
                      % (pin, why[0] if why else "taskset refused it"))
    try:
        return [c for c in parse_cpu_list(pin) if c in set(_allowed())] or parse_cpu_list(pin)
    except ValueError:
        return _allowed()


def find_programs(args: Options, build: str, say: Say,
                  what: str = "--build") -> Dict[str, str]:
    """{label: path} of the programs to run from one build; a missing
    default program is named and left out, a missing program the user named
    refuses the sweep."""
    hint = build_hint(args.root, build)
    named = args.programs is not None
    wanted = list(args.programs) if args.programs is not None else \
        list(DEFAULT_PROGRAMS + OPTIONAL_PROGRAMS)
    paths: Dict[str, str] = {}
    missing: List[str] = []
    for name in wanted:
        path = find_program(build, name)
        label = os.path.basename(name) if os.sep in name else name
        if label in paths:
            label = name
        if path is not None:
            paths[label] = path
        elif named:
            raise Refusal("%s: no such program %s; %s" % (
                name, "" if os.sep in name else "in " + build, hint))
        elif name not in OPTIONAL_PROGRAMS:
            missing.append(name)
    if not paths:
        raise Refusal("no programs in %s%s; %s" % (
            build, "" if what == "--build" else " (%s)" % what, hint))
    for name in missing:
        say("sweep: %s is not in %s; the sweep goes on without it" % (name, build))
    return paths


def _mpi(args: Options, build: str, say: Say) -> Optional[str]:
    if not args.ranks:
        return None
    mpi = find_program(build, "vantor_mpi")
    if mpi is None:
        say("sweep: vantor_mpi is not in %s (it is built when Open MPI is "
            "found); --ranks is left out" % build)
    return mpi


def _input_sets(args: Options, gen: Optional[str]) -> Dict[int, Dict[str, Any]]:
    sets: Dict[int, Dict[str, Any]] = {}
    for n in args.n:
        try:
            folder = inputs.ensure_inputs(gen, args.cache, n, args.shape,
                                          args.values, args.seed, args.timeout)
            sets[n] = {"folder": folder, "info": inputs.describe_inputs(folder, n),
                       "sha256": inputs.checksums(folder, n)}
        except (inputs.InputError, OSError) as e:
            raise Refusal("inputs of N=%d: %s" % (n, e))
    return sets


def differences(old: Dict[str, Any], new: Dict[str, Any], prefix: str = "") -> List[str]:
    """One "field old, now new" line per field that differs."""
    out: List[str] = []
    for k in sorted(set(old) | set(new)):
        a, b = old.get(k), new.get(k)
        if isinstance(a, dict) and isinstance(b, dict):
            out += differences(a, b, prefix + k + ".")
        elif a != b:
            out.append("%s%s %s, now %s" % (prefix, k, json.dumps(a)[:48],
                                            json.dumps(b)[:48]))
    return out


def _resumed(args: Options, provenance: Dict[str, Any], pid: str,
             grid: List[Point]) -> Tuple[List[Point], Dict[str, Any]]:
    """The measured points of the earlier results that this sweep keeps, and
    the provenance of every point those results hold."""
    path = os.path.join(args.out, "results.json")
    if not os.path.exists(path):
        return [], {}
    try:
        doc = results.load(path)
    except (OSError, ValueError) as e:
        raise Refusal("--resume: cannot use the earlier results: %s" % e)
    if doc["provenance_id"] != pid:
        why = differences(doc["provenance"], provenance)
        raise Refusal("--resume: %s was measured with another %s; give a new "
                      "--out" % (path, "; ".join(why[:3]) or "provenance"))
    now = {p.key(): p for p in grid}
    kept = []
    for p in doc["points"]:
        if p.verdict not in MEASURED:
            continue
        mine = now.get(p.key())
        if mine is not None and mine.provenance != p.provenance:
            raise Refusal("--resume: %s: the program or its inputs changed since "
                          "it was measured (provenance %s, now %s); give a new "
                          "--out" % (p.label(), p.provenance, mine.provenance))
        if mine is None or (p.repeat, p.warmup) == (mine.repeat, mine.warmup):
            kept.append(p)
    return kept, doc.get("point_provenance") or {}


def _check_baseline(args: Options) -> None:
    """An earlier sweep given by --baseline must be readable now, not after
    every round ran."""
    if not args.baseline:
        return
    try:
        results.load(results.results_path(args.baseline))
    except (OSError, ValueError) as e:
        raise Refusal("--baseline %s: %s" % (args.baseline, getattr(e, "strerror", None)
                                             or e))


def _blas_forcing(args: Options) -> Dict[str, Optional[str]]:
    """The variables that force OpenBLAS's kernel as the baseline sees
    them (None where unset, and all of them with --blas-own-kernel)."""
    env = machine.blas_environment(args.blas_own_kernel)
    where: Any = os.environ if env is None else env
    return {k: where.get(k) for k in machine.BLAS_FORCING}


def _runs(args: Options, paths: Dict[str, str], rank_paths: List[Tuple[str, str]],
          side: Optional[str]) -> List[Tuple[str, str, Optional[int], Optional[str]]]:
    """(label, path, ranks, side) of every program of one build; rank_paths
    are the (label, path) of the programs --ranks runs (scaling.py)."""
    out: List[Tuple[str, str, Optional[int], Optional[str]]] = [
        (label, path, None, side) for label, path in paths.items()]
    out += [(label, path, r, side) for r in args.ranks for label, path in rank_paths]
    return out


def thread_counts(args: Options, ranks: Optional[int]) -> List[int]:
    """The thread counts a program runs with: --threads, or for vantor_mpi
    under --workers W the W / R threads of each of its R ranks."""
    if ranks is not None and args.workers is not None:
        return [max(1, args.workers // ranks)]
    return args.threads


# The largest plot the sweep draws, in inches (wide, high), and the most
# pixels a plot may have at --dpi: more would not be drawn, or would take
# gigabytes to draw.
MAX_PLOT_SIDE_PX = 1 << 15
MAX_PLOT_PIXELS = 200 * 10 ** 6


def _check_dpi(args: Options, programs: int) -> None:
    wide = max(16.01, 5.2 * max(len(args.threads), programs, 1))
    high = 1.0 + 3.6 * max(len(args.n), 1)
    px_wide, px_high = wide * args.dpi, high * args.dpi
    if max(px_wide, px_high) > MAX_PLOT_SIDE_PX or px_wide * px_high > MAX_PLOT_PIXELS:
        most = int(min(MAX_PLOT_SIDE_PX / max(wide, high),
                       (MAX_PLOT_PIXELS / (wide * high)) ** 0.5))
        raise Refusal("--dpi %d makes plots of %d x %d pixels; at most --dpi %d "
                      "for this grid" % (args.dpi, px_wide, px_high, most))


def read_hostfile(path: str) -> List[str]:
    """The host names of an Open MPI hostfile, each once, in order."""
    hosts: List[str] = []
    try:
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if words and words[0] not in hosts:
                    hosts.append(words[0])
    except OSError as e:
        raise Refusal("--hostfile %s: %s" % (path, e.strerror or e))
    if not hosts:
        raise Refusal("--hostfile %s names no host" % path)
    return hosts


def take_out(out: str) -> None:
    """Takes --out for this sweep: a lock on its LOCK file, held until the
    process ends; Refusal when another sweep holds it."""
    path = os.path.join(out, LOCK)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError as e:
        raise Refusal("--out %s: cannot make %s: %s" % (out, LOCK, e.strerror or e))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            holder = ""
            try:
                with open(path) as f:
                    holder = f.read().strip()
            except OSError:
                pass
            raise Refusal("--out %s is in use by another sweep%s; give another --out"
                          % (out, " (%s)" % holder if holder else ""))
        raise Refusal("--out %s: cannot lock %s: %s" % (out, LOCK, e.strerror or e))
    os.ftruncate(fd, 0)
    os.write(fd, ("process %d\n" % os.getpid()).encode())
    _locks.append(fd)


def plan(args: Options, say: Say) -> Sweep:
    """The Sweep, every option and input checked. Raises Refusal."""
    root = args.root
    _folder(args.out, "--out")
    take_out(args.out)
    _folder(args.cache, "--cache")
    cpus = check_pin(args.pin)
    _check_baseline(args)
    hosts = read_hostfile(args.hostfile) if args.hostfile else None
    if args.baseline_build and not os.path.isdir(args.baseline_build):
        raise Refusal("--baseline-build %s is not a folder" % args.baseline_build)
    paths = find_programs(args, args.build, say)
    mpi = scaling.rank_programs(args.build, _mpi(args, args.build, say),
                                find_program, say)
    try:
        build = machine.build_info(root, args.build)
    except ValueError as e:
        raise Refusal(str(e))
    runs = _runs(args, paths, mpi, "new" if args.baseline_build else None)
    baseline_paths: Dict[str, str] = {}
    baseline_build: Optional[Dict[str, Any]] = None
    if args.baseline_build:
        baseline_paths = find_programs(args, args.baseline_build, say, "--baseline-build")
        try:
            baseline_build = machine.build_info(root, args.baseline_build)
        except ValueError as e:
            raise Refusal(str(e))
        old_mpi = scaling.rank_programs(args.baseline_build,
                                        _mpi(args, args.baseline_build, say),
                                        find_program, say)
        for label in paths:
            if label not in baseline_paths:
                say("sweep: %s is not in --baseline-build %s: it runs without a "
                    "pair" % (label, args.baseline_build))
        runs += _runs(args, baseline_paths, old_mpi, "old")
    _check_dpi(args, len(set(label for label, _, _, _ in runs)))
    pairs = len({(label, ranks) for label, _, ranks, side in runs if side == "old"} &
                {(label, ranks) for label, _, ranks, side in runs if side == "new"})
    family = pairs * len(args.n) * len(args.block) * len(args.threads)
    notes = []
    if args.baseline_build:
        needed = stats.rounds_needed(family, ALPHA)
        if args.repeat is None:
            args.repeat = max(DEFAULT_REPEAT, needed)
        elif args.repeat < needed:
            notes.append("--repeat %d: the gate cannot fire below %d rounds over "
                         "%d pairs of points (the exact test's smallest p-value "
                         "is 2^-R, Holm's first level %.3g)"
                         % (args.repeat, needed, family, ALPHA / max(family, 1)))
            say("sweep: " + notes[-1])
    elif args.repeat is None:
        args.repeat = DEFAULT_REPEAT
    sets = _input_sets(args, find_program(args.build, "vantor_gen"))
    provenance = {
        "build": {k: v for k, v in build.items() if k != "source"},
        "values": args.values, "seed": args.seed,
        "shape": "x".join(map(str, args.shape)) if args.shape else None,
        "pin": args.pin, "env": dict({"VANTOR_ISA": os.environ.get("VANTOR_ISA"),
                                      "VANTOR_GRID": os.environ.get("VANTOR_GRID")},
                                     **_blas_forcing(args)),
        "hosts": hosts, "mpirun_args": args.mpirun_args or None,
    }
    if baseline_build is not None:
        provenance["baseline_build"] = {k: v for k, v in baseline_build.items()
                                        if k != "source"}
    pid = digest(provenance)
    run = "%s/%d" % (machine.now(), os.getpid())
    grid: List[Point] = []
    point_provenance: Dict[str, Any] = {}
    program_sha = {path: sha256_file(path) for _, path, _, _ in runs}
    for n in args.n:
        info = sets[n]["info"]
        for program, path, ranks, side in runs:
            if not scaling.runs_at(args, n, ranks):
                continue
            prov = {"sweep": pid, "program": path, "program_sha256": program_sha[path],
                    "inputs_sha256": sets[n]["sha256"], "ranks": ranks}
            ppid = digest(prov)
            point_provenance[ppid] = prov
            for width in args.block:
                for threads in thread_counts(args, ranks):
                    grid.append(Point(
                        program=program, path=path, n=n, rows=info["rows"],
                        inner=info["inner"], cols=info["cols"], values=args.values,
                        seed=args.seed, threads=threads, width=width, ranks=ranks,
                        side=side, pin=args.pin, repeat=args.repeat,
                        # Ranks on other hosts are not on these processors.
                        cpus=None if ranks and hosts else len(cpus),
                        warmup=args.warmup, provenance=ppid, run=run))
    kept: List[Point] = []
    if args.resume:
        kept, old_provenance = _resumed(args, provenance, pid, grid)
        for k, v in old_provenance.items():
            point_provenance.setdefault(k, v)
    kept_keys = {p.key() for p in kept}
    todo = [p for p in grid if p.key() not in kept_keys]
    return Sweep(args=args, root=root, paths=paths, build=build, sets=sets,
                 provenance=provenance, provenance_id=pid,
                 point_provenance=point_provenance, todo=todo, kept=kept,
                 baseline_paths=baseline_paths, baseline_build=baseline_build,
                 cpus=cpus, notes=notes, hosts=hosts, alpha=ALPHA)
