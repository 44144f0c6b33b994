# SPDX-License-Identifier: BSD-3-Clause
"""The gates, from times to exit status: one table of (old times, new times,
rounds) -> (status, what the gate says), run through both the A/B gate of
one sweep (--baseline-build) and compare OLD NEW. A gate either judges or
says why it cannot, and an unusable time on either side is an ERROR."""

import io
import math
import statistics

import pytest

from sweeplib import compare, constants, glance, judge, records, results, runner

WALL_MS = 1000.0   # how long each run took from start to end


def _point(side, times, program="vantor_sse"):
    """The point the sweep makes of these round times: ERROR at the first
    time the sweep refuses (runner.usable_time), else PASS with its
    statistics."""
    p = records.Point(program=program, path="x", n=512, rows=512, inner=512, cols=512,
                      values="int", seed=1, threads=1, width=64, side=side, run="r",
                      repeat=len(times), provenance="p")
    for i, t in enumerate(times, 1):
        why = runner.usable_time(t, WALL_MS)
        if why:
            p.verdict, p.message = "ERROR", "round %d: %s" % (i, why)
            return p
        p.round_times_ms[str(i)] = t
    p.verdict = "PASS"
    p.times_ms = p.measured_times()
    p.time_median_ms = statistics.median(p.times_ms)
    p.time_min_ms, p.time_max_ms = min(p.times_ms), max(p.times_ms)
    p.below_resolution = judge.below_resolution(p.time_median_ms, p.quantum_ms)
    return p


def ab_gate(old, new):
    """(status, the lines the gate gave) of an A/B sweep of these times."""
    points = [_point("old", old), _point("new", new)]
    slower, blind = judge.gate(points, 0.05)
    status = glance.verdict_status(points, 1 if slower or blind else 0)
    said = ["ERROR " + p.message for p in points if p.verdict == "ERROR"]
    said += ["SLOWER " + p.label() for p in slower]
    said += ["could not fire: " + blind] if blind else []
    # Either side's unusable time makes the new point, the one the gate
    # judges, ERROR: the two sides alike.
    if said and said[0].startswith("ERROR"):
        assert points[1].verdict == "ERROR", points[1]
    return status, "\n".join(said)


def compare_gate(tmp_path, old, new, capsys):
    """(status, standard error) of compare OLD NEW over two sweeps of one
    point each, with these times."""
    paths = []
    for name, times in (("old", old), ("new", new)):
        folder = tmp_path / name
        folder.mkdir()
        doc = {"provenance": {"build": {"commit": "a" * 40}}, "provenance_id": "x",
               "machine": {"processor": "p", "cores": 1, "hostname": "h"},
               "date": "d", "sweep": {}}
        results.write_results(str(folder), doc, [_point(None, times)])
        paths.append(str(folder))
    table = io.StringIO()
    status = compare.against(paths[0], paths[1], 0.05, out=table)
    return status, capsys.readouterr().err, table.getvalue().strip().splitlines()[-1]


STEADY = [20.0, 20.4, 19.8, 20.2, 19.9, 20.1]
SLOW = [26.0, 26.4, 25.8, 26.2, 25.9, 26.1]


@pytest.mark.parametrize("old,new,rounds,status,note", [
    # Judged: the same times pass, 30 % slower fails, by name.
    (STEADY, STEADY, 6, 0, ""),
    (STEADY, SLOW, 6, 1, "SLOWER"),
    # One round a side: the gate cannot fire, whatever the times.
    (STEADY, SLOW, 1, 1, "could not fire"),
    ([20.0], [1e4], 1, 1, "could not fire"),
    # Unusable times on either side, alike: 0, negative, NaN, longer than
    # the run itself.
    ([0.0] + STEADY[1:], STEADY, 6, 1, "no time at the report's resolution"),
    (STEADY, [0.0] + STEADY[1:], 6, 1, "no time at the report's resolution"),
    ([-3.0] + STEADY[1:], STEADY, 6, 1, "negative"),
    (STEADY, STEADY[:5] + [math.nan], 6, 1, "nan"),
    (STEADY[:5] + [1e38], STEADY, 6, 1, "longer than the run's own wall time"),
    (STEADY, [1e308] + STEADY[1:], 6, 1, "longer than the run's own wall time"),
    # Below the resolution on one side: shown, never gated on, so nothing
    # was judged.
    ([4.0, 4.1, 3.9, 4.0, 4.0, 4.1], STEADY, 6, 1, "could not fire"),
    (STEADY, [9.0] * 6, 6, 1, "could not fire"),
])
def test_the_gate_judges_or_says_why_not(tmp_path, capsys, old, new, rounds, status, note):
    old, new = old[:rounds], new[:rounds]
    got, said = ab_gate(old, new)
    assert got == status, said
    assert note in said and (note or said == "")
    got, said, last = compare_gate(tmp_path, old, new, capsys)
    assert got == status, said
    assert note in said
    # Its last line agrees with the status.
    assert last.startswith("vantor_sweep compare: " + ("passed" if status == 0 else "FAILED"))


def test_below_the_resolution_is_one_documented_number():
    assert constants.MIN_QUANTA * constants.QUANTUM_MS == pytest.approx(10.0)
    assert judge.below_resolution(9.9, 0.1) and not judge.below_resolution(10.0, 0.1)
    assert not judge.below_resolution(None, 0.1)
