# SPDX-License-Identifier: BSD-3-Clause
"""vantor_sweep history --commits RANGE: the speed of every commit of a
range as a ratio to one fixed reference build, measured in the same rounds.

For each commit (oldest first) its build comes from the build cache
(commits.py), and the grid runs as an A/B sweep (--baseline-build) of that
build against the reference's: the two builds' points of one coordinate
back to back in shuffled rounds, so that drift of the machine lands on both.
Each round is written to the database (history_db.py) as it ends. A commit
whose build fails is recorded and skipped; a commit that already has the
rounds asked for in the series is not measured again, and one with fewer
(a run that was killed) gets the rounds it lacks.

A commit's point is the median of its per-round ratios commit / reference
with the exact Wilcoxon signed-rank interval of their centre (95 %). A
step is judged between neighbours (the next measured commit along first
parents): their per-round ratios come from different runs, so the test is
the exact one-sided Mann-Whitney U, as `compare` makes across time, that
the later ratios lie above the earlier ones times 1 + --max-slowdown
(slower) or below them divided by it (faster); Holm's step-down runs over
the step's points and both directions at ALPHA, and a point is marked when
it is rejected and its median ratio moved by more than the threshold."""

import argparse
import math
import os
import shutil
import statistics
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import cli, commits, compare, constants, judge, machine, plan, rounds, stats
from .history_db import Coordinates, Database, DatabaseError

ALPHA = 0.05
DEFAULT_DB = "history.sqlite"
DEFAULT_MAX_SLOWDOWN = 0.05
# The grid of a history when no grid option is given: one point whose runs
# take some 45 ms (runs of a few ms are at the mercy of a loaded machine),
# a few seconds a commit.
DEFAULT_GRID = ["--programs", "vantor_sse", "--n", "1024", "--threads", "1",
                "--block", "64"]
# The rounds of a commit when --repeat is not given, at least: rounds of the
# default grid cost little, and a step within the noise needs many.
DEFAULT_REPEAT = 20
# Sweep options a history sets itself.
OWN_OPTIONS = ("--build", "--baseline-build", "--baseline", "--resume", "--out",
               "--any-machine")
# The share of the interval drawn and printed beside each point.
SHOWN = 0.05

Say = Callable[[str], None]


class HistoryError(RuntimeError):
    """A history or bisect that cannot go on; str() is the one line why."""


@dataclass
class Options:
    """What history and bisect share: where things are and the grid."""
    root: str
    repo: str
    db: str
    build_cache: str
    jobs: int
    grid: List[str]
    max_slowdown: float
    repeat: Optional[int]
    programs: List[str]
    points: int
    identity: Dict[str, Any]
    cache: Optional[str] = None


def common_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--db", default=DEFAULT_DB, metavar="FILE",
                        help="the SQLite database (default: %s in the current "
                             "folder)" % DEFAULT_DB)
    parser.add_argument("--repo", default=None, metavar="DIR",
                        help="the git repository (default: the one of the current "
                             "folder)")
    parser.add_argument("--build-cache", default=None, metavar="DIR",
                        help="where the commits are built (default: "
                             "$XDG_CACHE_HOME/vantor/builds, else ~/.cache/vantor/builds)")
    parser.add_argument("--jobs", type=cli._positive, default=os.cpu_count() or 1,
                        metavar="J", help="parallel jobs of each build (default: "
                                          "the processors, %(default)s)")
    parser.add_argument("--max-slowdown", type=compare.percentage,
                        default=DEFAULT_MAX_SLOWDOWN, metavar="P%",
                        help="the change a step must exceed beyond the noise to be "
                             "marked (default: 5%%)")


def mw_rounds_needed(family: int, alpha: float = ALPHA) -> int:
    """The fewest rounds a side at which the exact Mann-Whitney p-value of
    two samples of R (at least 1 / C(2R, R)) can reach Holm's first level
    alpha / family."""
    r = 1
    while 1.0 / math.comb(2 * r, r) >= alpha / max(family, 1):
        r += 1
    return r


def default_repeat(points: int) -> int:
    """Rounds a commit: enough for the A/B gate against the reference over
    the grid's points and for the step test over its points and both
    directions, at least DEFAULT_REPEAT."""
    return max(DEFAULT_REPEAT, stats.rounds_needed(points, plan.ALPHA),
               mw_rounds_needed(2 * points))


def options(ns: argparse.Namespace, grid: List[str], root: str) -> Options:
    for word in grid:
        name = word.split("=", 1)[0]
        if name in OWN_OPTIONS:
            raise HistoryError("%s is set by the history itself" % name)
    if any(w.split("=", 1)[0] in ("--ranks", "--workers", "--hostfile")
           for w in grid):
        raise HistoryError("a history runs one-process programs: --ranks, "
                           "--workers and --hostfile are not for it")
    if not any(w.split("=", 1)[0] in ("--programs", "--n", "--threads", "--block")
               for w in grid):
        grid = DEFAULT_GRID + grid
    elif not any(w.split("=", 1)[0] == "--programs" for w in grid):
        grid = DEFAULT_GRID[:2] + grid
    here = tempfile.gettempdir()
    try:
        args = cli.parse_args(grid + ["--build", here, "--baseline-build", here,
                                      "--out", here], root, here=here)
    except SystemExit as e:
        raise HistoryError("bad grid options") from e
    programs = list(args.programs or constants.DEFAULT_PROGRAMS)
    for name in programs:
        if os.sep in name:
            raise HistoryError("--programs %s: a history builds the programs it runs; "
                               "name them (vantor_sse, ...)" % name)
    points = len(programs) * len(args.n) * len(args.threads) * len(args.block)
    try:
        repo = commits.repository(ns.repo or os.getcwd())
    except commits.GitError as e:
        raise HistoryError(str(e))
    identity = {"values": args.values, "seed": args.seed,
                "shape": "x".join(map(str, args.shape)) if args.shape else None,
                "pin": args.pin, "VANTOR_ISA": os.environ.get("VANTOR_ISA")}
    return Options(root=root, repo=repo, db=os.path.abspath(ns.db),
                   build_cache=os.path.abspath(ns.build_cache or commits.default_cache()),
                   jobs=ns.jobs, grid=grid, max_slowdown=ns.max_slowdown,
                   repeat=args.repeat, programs=programs, points=points,
                   identity=identity)


def machine_identity(fingerprint: Dict[str, Any]) -> Dict[str, Any]:
    """What makes two runs' machines the same machine (as compare has it)."""
    return {"processor": fingerprint.get("processor"),
            "cores": fingerprint.get("cores"), "hostname": fingerprint.get("hostname")}


class Session:
    """An open database, the machine and the builds of one history or
    bisect."""

    def __init__(self, opts: Options, say: Say) -> None:
        self.opts = opts
        self.say = say
        self.db = Database(opts.db, writer=True)
        self.fingerprint = machine.fingerprint(None)
        self.fingerprint.pop("load_average", None)
        self.machine_id = self.db.machine(machine_identity(self.fingerprint),
                                          self.fingerprint)
        self.targets = sorted(set(opts.programs) | {"vantor_gen"})

    def close(self) -> None:
        self.db.close()

    def add(self, commit: str) -> Dict[str, Any]:
        info = commits.describe(self.opts.repo, commit)
        self.db.add_commit(info)
        return info

    def build(self, commit: str, what: str) -> Optional[str]:
        """The commit's build folder, or None when it does not build."""
        try:
            built = commits.build(self.opts.repo, self.opts.build_cache, commit,
                                  self.targets, self.opts.jobs,
                                  lambda line: self.say("%s: %s" % (what, line)))
        except (commits.GitError, OSError) as e:
            raise HistoryError(str(e))
        row = self.db.commit(commit)
        if row is None or row["build_status"] != ("built" if built.ok else "failed"):
            self.db.set_build(commit, "built" if built.ok else "failed", built.log,
                              machine.now())
        if not built.ok:
            self.say("%s: %s does not build%s; skipped (the log's end is in %s)"
                     % (what, commit[:12], " (as before)" if built.cached else "",
                        self.opts.db))
        elif built.cached:
            self.say("%s: %s built before, from %s" % (what, commit[:12], built.folder))
        return built.folder

    def series(self, reference: str) -> int:
        return self.db.series(self.machine_id, reference, self.opts.identity,
                              self.opts.max_slowdown)

    def measure(self, series_id: int, kind: str, commit: str, new_build: str,
                ref_build: str, repeat: Optional[int], seed: int, what: str
                ) -> Any:
        """One A/B sweep of the commit's build against the reference's, every
        round written to the database as it ends; returns the judged Sweep
        and the run's id."""
        out = tempfile.mkdtemp(prefix="vantor-history-")
        argv = list(self.opts.grid) + ["--build", new_build, "--baseline-build",
                                       ref_build, "--out", out, "--order-seed", str(seed),
                                       "--max-slowdown",
                                       "%g%%" % (self.opts.max_slowdown * 100)]
        if repeat is not None:
            argv = [w for w in argv] + ["--repeat", str(repeat)]
        try:
            args = cli.parse_args(argv, self.opts.root, here=out)
            try:
                sweep = plan.plan(args, self.say)
            except plan.Refusal as e:
                raise HistoryError("%s: %s" % (what, e))
            sweep.argv = argv
            sweep.date = machine.now()
            sweep.machine = self.fingerprint
            run_id = self.db.start_run(series_id, commit, kind, sweep.date, argv,
                                       sweep.provenance)
            total = sweep.args.repeats

            def after_round(s: Any) -> None:
                record = s.rounds[-1]
                name = record.round
                pairs = _pairs(s.points())
                order = record.order
                times = []
                for key, (new, old) in pairs.items():
                    a, b = new.round_times_ms.get(name), old.round_times_ms.get(name)
                    if a is None or b is None or a <= 0 or b <= 0:
                        continue
                    try:
                        first: Optional[bool] = order.index(new.label()) < \
                            order.index(old.label())
                    except ValueError:
                        first = None
                    times.append((key, a, b, first))
                number = self.db.add_round(run_id, series_id, commit, name,
                                           record.started, record.seconds,
                                           (record.load_before, record.load_after),
                                           times)
                ratios = [a / b for _, a, b, _ in times]
                self.say("%s: round %s of %d (number %d of the commit): median %s x "
                         "the reference over %d points, %.1f s" % (
                             what, name, total, number,
                             "%.3f" % statistics.median(ratios) if ratios else "-",
                             len(times), record.seconds or 0.0))
            rounds.run(sweep, self.say, after_round)
            judge.judge(sweep)
            verdicts = [(key, new.verdict, old.verdict, new.message or old.message)
                        for key, (new, old) in _pairs(sweep.points()).items()]
            self.db.finish_run(run_id, series_id, machine.now(), "done", verdicts)
            return sweep, run_id
        finally:
            shutil.rmtree(out, ignore_errors=True)


def _pairs(points: Sequence[Any]) -> Dict[Coordinates, Tuple[Any, Any]]:
    """(new point, old point) of every coordinate both builds ran."""
    new: Dict[Coordinates, Any] = {}
    old: Dict[Coordinates, Any] = {}
    for p in points:
        key = (p.program, p.n, p.threads, p.width, p.ranks)
        (new if p.side == "new" else old)[key] = p
    return {k: (new[k], old[k]) for k in new if k in old}


# The view of a series that history prints and publish draws.

@dataclass
class Cell:
    """One commit at one point: its per-round ratios to the reference and
    their statistics, and the step from the previous measured commit."""
    commit: str
    ratios: List[float]
    new_ms: List[float]
    old_ms: List[float]
    median: Optional[float] = None
    low: Optional[float] = None
    high: Optional[float] = None
    step: Optional[str] = None        # "slower", "faster" or None
    step_ratio: Optional[float] = None
    step_p: Optional[float] = None


@dataclass
class SeriesView:
    series_id: int
    machine: Dict[str, Any]
    reference: str
    identity: Dict[str, Any]
    max_slowdown: float
    commits: List[Any]                 # commits rows, first-parent order
    points: List[Coordinates]
    cells: Dict[Coordinates, Dict[str, Cell]] = field(default_factory=dict)

    def marked(self) -> Dict[str, List[Tuple[Coordinates, Cell]]]:
        """commit -> the (point, cell) its step marked, in series order."""
        out: Dict[str, List[Tuple[Coordinates, Cell]]] = {}
        for c in self.commits:
            for key in self.points:
                cell = self.cells[key].get(c["hash"])
                if cell is not None and cell.step:
                    out.setdefault(c["hash"], []).append((key, cell))
        return out


def label(key: Coordinates) -> str:
    text = "%s N=%d threads=%d width=%d" % key[:4]
    return text + (" ranks=%d" % key[4] if key[4] is not None else "")


def view(db: Database, series_row: Any, max_slowdown: Optional[float] = None
         ) -> SeriesView:
    """Every commit's point of a series and the steps between neighbours."""
    import json
    sid = int(series_row["id"])
    threshold = max_slowdown if max_slowdown is not None else (
        series_row["max_slowdown"] if series_row["max_slowdown"] is not None
        else DEFAULT_MAX_SLOWDOWN)
    rows = db.series_points(sid)
    v = SeriesView(series_id=sid, machine=json.loads(series_row["machine"]),
                   reference=series_row["reference"],
                   identity=json.loads(series_row["identity"]),
                   max_slowdown=threshold, commits=db.series_commits(sid),
                   points=[(r["program"], r["n"], r["threads"], r["width"], r["ranks"])
                           for r in rows])
    for r, key in zip(rows, v.points):
        cells: Dict[str, Cell] = {}
        for t in db.paired_times(int(r["id"])):
            cell = cells.setdefault(t["commit_hash"], Cell(t["commit_hash"], [], [], []))
            cell.new_ms.append(t["new_ms"])
            cell.old_ms.append(t["old_ms"])
            cell.ratios.append(t["new_ms"] / t["old_ms"])
        for cell in cells.values():
            s = stats.paired_slowdown(cell.ratios, 1.0, SHOWN / 2)
            cell.median, cell.low, cell.high = s["median"], s["low"], s["high"]
        v.cells[key] = cells
    _steps(v)
    return v


def _steps(v: SeriesView) -> None:
    """Marks the steps between neighbouring measured commits of every point:
    Holm over the points and both directions of one step."""
    threshold = 1.0 + v.max_slowdown
    order = [c["hash"] for c in v.commits]
    # step (earlier, later) -> [(key, direction, p, ratio, cell)]
    tests: Dict[Tuple[str, str], List[Tuple[Coordinates, str, Optional[float], float,
                                            Cell]]] = {}
    for key in v.points:
        cells = v.cells[key]
        measured = [h for h in order if h in cells and cells[h].ratios]
        for a, b in zip(measured, measured[1:]):
            x, y = cells[a].ratios, cells[b].ratios
            moved = statistics.median(y) / statistics.median(x)
            slow = stats.rank_sum_p([r * threshold for r in x], y)
            fast = stats.rank_sum_p([r * threshold for r in y], x)
            tests.setdefault((a, b), []).append((key, "slower", slow, moved, cells[b]))
            tests[(a, b)].append((key, "faster", fast, moved, cells[b]))
    for family in tests.values():
        _, rejected = stats.holm([t[2] for t in family], ALPHA)
        for (key, direction, p, moved, cell), hit in zip(family, rejected):
            beyond = moved > threshold if direction == "slower" else moved < 1 / threshold
            cell.step_ratio = moved
            if hit and beyond:
                cell.step, cell.step_p = direction, p


def series_of(db: Database, series_id: int) -> Any:
    for row in db.all_series():
        if int(row["id"]) == series_id:
            return row
    raise DatabaseError("no series %d in %s" % (series_id, db.path))


def report(v: SeriesView, out: Any = sys.stdout) -> None:
    """The series as a table: one row per commit, one column per point, and
    one line per marked step."""
    print("\n# History against %s (%s, %s cores, %s)" % (
        v.reference[:12], v.machine.get("processor"), v.machine.get("cores"),
        v.machine.get("hostname")), file=out)
    print("\n| commit | subject | %s |" % " | ".join(label(k) for k in v.points), file=out)
    print("|---|---|%s" % ("---|" * len(v.points)), file=out)
    for c in v.commits:
        cols = []
        for key in v.points:
            cell = v.cells[key].get(c["hash"])
            if c["build_status"] == "failed":
                cols.append("does not build")
            elif cell is None or cell.median is None:
                cols.append("-")
            else:
                mark = {"slower": " SLOWER", "faster": " FASTER"}.get(cell.step or "", "")
                cols.append("%.3f [%s, %s]%s" % (
                    cell.median, _fmt(cell.low), _fmt(cell.high), mark))
        print("| %s | %s | %s |" % (c["hash"][:12], (c["subject"] or "")[:60]
                                    .replace("|", "/"), " | ".join(cols)), file=out)
    for commit, hits in v.marked().items():
        subject = next((c["subject"] for c in v.commits if c["hash"] == commit), "")
        for key, cell in hits:
            print("history: %s %s %s: %s %.3f x the commit before (p = %.3g), a "
                  "step beyond the %g%% threshold" % (
                      cell.step.upper() if cell.step else "", commit[:12], subject,
                      label(key), cell.step_ratio or 0.0, cell.step_p or 0.0,
                      v.max_slowdown * 100), file=out)


def _fmt(value: Optional[float]) -> str:
    return "-" if value is None else "%.3f" % value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vantor_sweep history", description=__doc__.split("\n\n")[0],
        allow_abbrev=False,
        epilog="Any other option is the sweep's own (--n, --threads, --block, "
               "--programs, --repeat, --values, --pin, ...); without a grid "
               "option the grid is: %s." % " ".join(DEFAULT_GRID))
    parser.add_argument("--commits", required=True, metavar="REV_RANGE",
                        help="the commits, as git rev-list reads a range (A..B: "
                             "after A up to B), oldest first along first parents")
    parser.add_argument("--reference", default=None, metavar="REV",
                        help="the build every commit is measured against "
                             "(default: the range's first commit)")
    common_arguments(parser)
    return parser


def main(argv: List[str], root: str) -> int:
    parser = _parser()
    ns, grid = parser.parse_known_args(argv)

    def say(line: str) -> None:
        print("history: " + line, file=sys.stderr, flush=True)
    try:
        opts = options(ns, grid, root)
        hashes = commits.commit_range(opts.repo, ns.commits)
        reference = commits.resolve(opts.repo, ns.reference) if ns.reference \
            else hashes[0]
        session = Session(opts, say)
    except (HistoryError, commits.GitError, DatabaseError) as e:
        say(str(e))
        return 2
    try:
        return _run(session, hashes, reference)
    except KeyboardInterrupt:
        say("interrupted; the finished rounds are in %s (run again to go on)"
            % session.opts.db)
        return 130
    except (HistoryError, commits.GitError, DatabaseError) as e:
        say(str(e))
        return 2
    finally:
        session.close()


def _run(session: Session, hashes: List[str], reference: str) -> int:
    opts, say = session.opts, session.say
    session.add(reference)
    ref_build = session.build(reference, "reference")
    if ref_build is None:
        raise HistoryError("the reference %s does not build" % reference[:12])
    series_id = session.series(reference)
    repeat = opts.repeat or default_repeat(opts.points)
    failed = 0
    for i, commit in enumerate(hashes, 1):
        info = session.add(commit)
        what = "[%d/%d] %s" % (i, len(hashes), commit[:12])
        say("%s %s" % (what, info["subject"]))
        folder = session.build(commit, what)
        if folder is None:
            # Recorded in the series, as a commit with no point.
            run = session.db.start_run(series_id, commit, "history", machine.now(),
                                       [], {})
            session.db.finish_run(run, series_id, machine.now(), "does not build", [])
            continue
        have = session.db.rounds_of(series_id, commit)
        least = min((have.get(k, 0) for k in _grid_keys(session, folder)), default=0)
        if least >= repeat:
            say("%s: measured before (%d rounds), kept" % (what, least))
            continue
        sweep, _ = session.measure(series_id, "history", commit, folder, ref_build,
                                   repeat - least, 1000 * least + 1, what)
        failed += sum(1 for p in sweep.points() if p.verdict in ("FAIL", "ERROR"))
    v = view(session.db, series_of(session.db, series_id))
    report(v)
    return 1 if failed else 0


def _grid_keys(session: Session, folder: str) -> List[Coordinates]:
    """The coordinates of the grid (one entry per point the sweep runs)."""
    here = tempfile.gettempdir()
    args = cli.parse_args(session.opts.grid + ["--build", folder, "--baseline-build",
                                               folder, "--out", here],
                          session.opts.root, here=here)
    return [(p, n, t, w, None) for p in args.programs or constants.DEFAULT_PROGRAMS
            for n in args.n
            for t in args.threads for w in args.block]
