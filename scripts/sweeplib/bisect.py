# SPDX-License-Identifier: BSD-3-Clause
"""vantor_sweep bisect --good REV --bad REV --max-slowdown X%: the first
commit after GOOD, up to BAD along first parents, whose points are slower
than GOOD's by more than X.

Every step is an A/B sweep of one commit's build against GOOD's in the same
rounds, judged by the sweep's own gate (the exact signed-rank interval of
each point, Holm's step-down over the grid): a commit is slower when the
gate names a point. BAD is measured first, and a BAD that is not slower
ends the search (exit 1). A commit that does not build is skipped as git
bisect skips: the nearest one that builds is measured instead, and when
none between the bounds builds the answer is the span. Every step is in the
database: its run and rounds in the series against GOOD, and a row of
bisect_steps."""

import argparse
import sys
from typing import List, Optional, Tuple

from . import commits, history, machine
from .history_db import DatabaseError

# Exit status when BAD is not slower than GOOD.
NOT_SLOWER = 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vantor_sweep bisect", description=__doc__.split("\n\n")[0],
        allow_abbrev=False,
        epilog="Any other option is the sweep's own (--n, --threads, --block, "
               "--programs, --repeat, ...); without a grid option the grid is: "
               "%s." % " ".join(history.DEFAULT_GRID))
    parser.add_argument("--good", required=True, metavar="REV",
                        help="a commit that is not slower (the reference)")
    parser.add_argument("--bad", required=True, metavar="REV",
                        help="a later commit that is slower")
    history.common_arguments(parser)
    return parser


class _Search:
    def __init__(self, session: history.Session, good: str, series_id: int,
                 good_build: str, bisect_id: int) -> None:
        self.session = session
        self.good = good
        self.series_id = series_id
        self.good_build = good_build
        self.bisect_id = bisect_id
        self.step = 0

    def slower(self, commit: str) -> Tuple[Optional[bool], List[str]]:
        """Whether the gate names a point of the commit slower than GOOD
        (None: it does not build), and the points it named."""
        self.step += 1
        s = self.session
        info = s.add(commit)
        what = "step %d %s" % (self.step, commit[:12])
        s.say("%s %s" % (what, info["subject"]))
        folder = s.build(commit, what)
        if folder is None:
            s.db.bisect_step(self.bisect_id, self.step, commit, None, "does not build", [])
            return None, []
        sweep, run_id = s.measure(self.series_id, "bisect", commit, folder,
                                  self.good_build, s.opts.repeat, self.step, what)
        moved = ["%s: %.3f x, the interval at its Holm level from %.3f" % (
            p.label().replace(" (new)", ""), p.vs_old_median,
            p.extra.get("gate_low") or 0.0) for p in sweep.slower]
        verdict = "slower" if moved else "not slower"
        s.db.bisect_step(self.bisect_id, self.step, commit, run_id, verdict, moved)
        s.say("%s: %s" % (what, verdict + ("" if not moved else ": " + "; ".join(moved))))
        return bool(moved), moved


def main(argv: List[str], root: str) -> int:
    ns, grid = _parser().parse_known_args(argv)

    def say(line: str) -> None:
        print("bisect: " + line, file=sys.stderr, flush=True)
    try:
        opts = history.options(ns, grid, root)
        good = commits.resolve(opts.repo, ns.good)
        bad = commits.resolve(opts.repo, ns.bad)
        try:
            between = commits.commit_range(opts.repo, "%s..%s" % (good, bad))
        except commits.GitError:
            between = []
        if bad not in between:
            raise history.HistoryError("--bad %s is not after --good %s along first "
                                       "parents" % (ns.bad, ns.good))
        session = history.Session(opts, say)
    except (history.HistoryError, commits.GitError, DatabaseError) as e:
        say(str(e))
        return 2
    try:
        return _bisect(session, good, between)
    except KeyboardInterrupt:
        say("interrupted; the steps measured so far are in %s" % session.opts.db)
        return 130
    except (history.HistoryError, commits.GitError, DatabaseError) as e:
        say(str(e))
        return 2
    finally:
        session.close()


def _bisect(session: history.Session, good: str, between: List[str]) -> int:
    session.add(good)
    good_build = session.build(good, "good")
    if good_build is None:
        raise history.HistoryError("the good commit %s does not build" % good[:12])
    series_id = session.series(good)
    bad = between[-1]
    bisect_id = session.db.start_bisect(session.machine_id, good, bad,
                                        session.opts.max_slowdown, machine.now())
    search = _Search(session, good, series_id, good_build, bisect_id)
    found, moved = search.slower(bad)
    if found is None:
        raise history.HistoryError("the bad commit %s does not build" % bad[:12])
    if not found:
        result = "%s is not slower than %s by more than %g%%" % (
            bad[:12], good[:12], session.opts.max_slowdown * 100)
        session.db.finish_bisect(bisect_id, machine.now(), result)
        print("bisect: " + result, file=sys.stderr)
        return NOT_SLOWER
    # lo: the index of the last commit known not slower (-1: GOOD); hi: the
    # first known slower.
    lo, hi, moved_hi = -1, len(between) - 1, moved
    unbuilt: set = set()
    while True:
        candidates = [i for i in range(lo + 1, hi) if i not in unbuilt]
        if not candidates:
            break
        mid = (lo + hi) // 2
        # The nearest commit that may build, the middle one first.
        mid = min(candidates, key=lambda i: (abs(i - mid), i))
        is_slower, moved = search.slower(between[mid])
        if is_slower is None:
            unbuilt.add(mid)
        elif is_slower:
            hi, moved_hi = mid, moved
        else:
            lo = mid
    first = between[hi]
    info = session.db.commit(first)
    subject = info["subject"] if info is not None else ""
    if hi - lo > 1:
        result = ("the first slower commit is one of %s..%s (the commits between "
                  "do not build)" % (between[lo + 1][:12], first[:12]))
    else:
        result = "%s %s" % (first, subject)
    session.db.finish_bisect(bisect_id, machine.now(), result)
    print("bisect: first slower commit: %s: %s" % (result, "; ".join(moved_hi)))
    return 0
