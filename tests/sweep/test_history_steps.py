# SPDX-License-Identifier: BSD-3-Clause
"""The history's series and steps from a database filled by hand: which
commits the test between neighbours marks, how series of other machines
and references are kept apart, and which rounds count."""

import math
import os
import statistics
import subprocess

import pytest

from conftest import ROOT, SWEEP
from sweeplib import history, history_db, publish

SSE = ("vantor_sse", 512, 1, 64, None)
SPLIT = ("vantor_split", 512, 1, 64, None)
MACHINE = {"processor": "P", "cores": 4, "hostname": "h"}


def _fill(db, machine, reference, commits, identity=None, verdicts=None):
    """commits: [(hash, {key: [ratio, ...]})], in order; every ratio a round
    of new = ratio * 10 ms against old = 10 ms."""
    mid = db.machine(machine, dict(machine, flags=[]))
    for k, (h, _) in enumerate([(reference, {})] + list(commits)):
        db.add_commit({"hash": h, "parent": None, "depth": k, "date": "2027-01-0%d" % (k + 1),
                       "subject": "commit %s" % h})
    sid = db.series(mid, reference, identity or {"values": "int"}, 0.05)
    for h, points in commits:
        run = db.start_run(sid, h, "history", "now", [], {})
        rounds = max(len(v) for v in points.values())
        for i in range(rounds):
            db.add_round(run, sid, h, str(i + 1), "now", 1.0, (None, None),
                         [(key, v[i] * 10.0, 10.0, i % 2 == 0)
                          for key, v in points.items() if i < len(v)])
        db.finish_run(run, sid, "now", "done",
                      [(key, (verdicts or {}).get((h, key), "PASS"), "PASS", "")
                       for key in points])
    return sid


def _view(db, sid, threshold=None):
    return history.view(db, history.series_of(db, sid), threshold)


def _marks(v):
    return {(h, history.label(key)): cell.step
            for h, hits in v.marked().items() for key, cell in hits}


STEADY = [1.0, 1.02, 0.98, 1.01, 0.99, 1.0, 1.03, 0.97]


def _times(factor, base=STEADY):
    return [round(r * factor, 4) for r in base]


@pytest.mark.parametrize("series,threshold,want", [
    # A 1.3 x step and its revert: the slow commit and the one after it.
    ([_times(1.0), _times(1.3), _times(1.0)], None, {"b": "slower", "c": "faster"}),
    # The same step is within a 50 % threshold.
    ([_times(1.0), _times(1.3), _times(1.0)], 0.5, {}),
    # No step: identical rounds, and rounds shuffled.
    ([_times(1.0), _times(1.0), list(reversed(_times(1.0)))], None, {}),
    # Half the rounds 1.3 x, half as before: the samples overlap, not marked.
    ([_times(1.0), _times(1.3)[:4] + _times(1.0)[4:], _times(1.0)], None, {}),
    # A step of 6 %: its median is beyond the 5 % threshold, but its rounds
    # are not beyond the earlier ones times 1.05.
    ([_times(1.0), _times(1.06)], None, {}),
    # 8 %: they are.
    ([_times(1.0), _times(1.08, [1.0, 1.002, 0.998, 1.001, 0.999, 1.0, 1.003, 0.997])],
     None, {"b": "slower"}),
    # A slow drift of 3 % a commit: each step within the threshold.
    ([_times(1.0), _times(1.03), _times(1.06), _times(1.09)], None, {}),
    # Three rounds a side: the exact test cannot reach 0.025 (1/20 at best).
    ([_times(1.0)[:3], _times(2.0)[:3]], None, {}),
    # Four a side: 1/70 can.
    ([_times(1.0)[:4], _times(2.0)[:4]], None, {"b": "slower"}),
])
def test_steps_between_neighbours(tmp_path, series, threshold, want):
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=True) as db:
        names = "abcdefg"
        sid = _fill(db, MACHINE, "ref", [(names[i], {SSE: r}) for i, r in enumerate(series)])
        v = _view(db, sid, threshold)
        assert {h: step for (h, _), step in _marks(v).items()} == want
        cells = v.cells[SSE]
        for i, r in enumerate(series):
            assert cells[names[i]].median == pytest.approx(statistics.median(r))


def test_holm_runs_over_the_points_and_both_directions_of_a_step(tmp_path):
    # Five rounds a side, complete separation: p = 1/252 at each moved point.
    # With four tests in the family (2 points x 2 directions) Holm's first
    # level is 0.0125: both moved points are marked. With 11 points x 2
    # directions... the first level 0.05/22 = 0.00227 < 1/252 = 0.00397:
    # nothing can be marked.
    low, high = _times(1.0)[:5], _times(1.5)[:5]
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=True) as db:
        sid = _fill(db, MACHINE, "ref", [("a", {SSE: low, SPLIT: low}),
                                         ("b", {SSE: high, SPLIT: high})])
        assert set(_marks(_view(db, sid))) == {("b", history.label(SSE)),
                                               ("b", history.label(SPLIT))}
    keys = [("vantor_sse", 512, 1, w, None) for w in range(1, 12)]
    with history_db.Database(str(tmp_path / "g.sqlite"), writer=True) as db:
        sid = _fill(db, MACHINE, "ref", [("a", {k: low for k in keys}),
                                         ("b", {k: high for k in keys})])
        assert _marks(_view(db, sid)) == {}


def test_other_machines_references_and_failed_points_stay_out(tmp_path):
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=True) as db:
        one = _fill(db, MACHINE, "ref", [("a", {SSE: _times(1.0)}),
                                         ("b", {SSE: _times(1.0)})])
        # Another machine measured b as 1.5 x: its own series.
        other = _fill(db, dict(MACHINE, hostname="elsewhere"), "ref",
                      [("b", {SSE: _times(1.5)})])
        # Another reference: its own series too.
        third = _fill(db, MACHINE, "a", [("b", {SSE: _times(2.0)})])
        assert len({one, other, third}) == 3
        v = _view(db, one)
        assert v.cells[SSE]["b"].median == pytest.approx(1.0)
        assert [c["hash"] for c in v.commits] == ["a", "b"]
        assert _view(db, other).cells[SSE]["b"].median == pytest.approx(1.5)
        # A run whose point failed its check adds no ratio.
        four = _fill(db, MACHINE, "ref", [("c", {SSE: _times(3.0)})],
                     identity={"values": "float"}, verdicts={("c", SSE): "FAIL"})
        assert _view(db, four).cells[SSE] == {}


def test_rounds_are_numbered_over_the_runs_of_a_commit(tmp_path):
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=True) as db:
        sid = _fill(db, MACHINE, "ref", [("a", {SSE: _times(1.0)[:3]})])
        run = db.start_run(sid, "a", "history", "now", [], {})
        assert db.add_round(run, sid, "a", "1", "now", 1.0, (None, None),
                            [(SSE, 10.0, 10.0, True)]) == 4
        assert db.rounds_of(sid, "a") == {SSE: 4}


def test_the_site_of_a_database_filled_by_hand(tmp_path):
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=True) as db:
        _fill(db, MACHINE, "ref", [("a<b>", {SSE: _times(1.0)}),
                                   ("b", {SSE: _times(1.3)})])
    r = subprocess.run(["/usr/bin/python3", SWEEP, "publish", "--db",
                        str(tmp_path / "h.sqlite"), "--html", str(tmp_path / "site")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "site" / "index.html").read_text()
    # Hashes and subjects are escaped.
    assert 'data-commit="a&lt;b&gt;"' in text and "commit a&lt;b&gt;" in text
    assert "a<b>" not in text
    assert text.count('class="pt"') == 2 and text.count('data-step="slower"') == 1
    assert len(os.listdir(str(tmp_path / "site"))) == 2
    with history_db.Database(str(tmp_path / "h.sqlite"), writer=False) as db:
        v = history.view(db, db.all_series()[0])
        svg = publish.chart(v, SSE, 360, 170)
    assert svg.count("<circle") == 2
    assert not any(math.isnan(c.median or 0) for c in v.cells[SSE].values())


def test_rounds_needed(tmp_path):
    # 1 / C(2R, R) below 0.05 / family.
    assert [history.mw_rounds_needed(m) for m in (1, 2, 4, 20, 100)] == [4, 4, 5, 6, 7]
    assert history.default_repeat(1) == 20 and history.default_repeat(10 ** 6) == 25


@pytest.mark.parametrize("command,args,why", [
    ("history", ["--build", "/tmp"], "--build is set by the history itself"),
    ("bisect", ["--baseline-build", "/tmp"], "--baseline-build is set by the history"),
    ("history", ["--ranks", "2"], "a history runs one-process programs"),
    ("history", ["--programs", "./my_gemm"], "a history builds the programs it runs"),
    ("history", ["--commits", "no-such-commit..HEAD"], "bad revision 'no-such-commit..HEAD'"),
    ("bisect", ["--good", "HEAD", "--bad", "HEAD~1"],
     "--bad HEAD~1 is not after --good HEAD along first"),
])
def test_refusals_are_one_line(tmp_path, command, args, why):
    if subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD~1"],
                      capture_output=True).returncode != 0:
        pytest.skip("%s is not a git checkout with two commits" % ROOT)
    given = {"history": ["--commits", "HEAD~1..HEAD"],
             "bisect": ["--good", "HEAD~1", "--bad", "HEAD"]}[command]
    if any(a in ("--commits", "--good") for a in args):
        given = []
    r = subprocess.run(["/usr/bin/python3", SWEEP, command, "--repo", ROOT, "--db",
                        str(tmp_path / "h.sqlite"), "--build-cache", str(tmp_path / "b")]
                       + given + args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and why in r.stderr, r.stderr
    assert not os.path.exists(str(tmp_path / "b"))
