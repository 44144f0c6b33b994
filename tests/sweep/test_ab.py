# SPDX-License-Identifier: BSD-3-Clause
"""The A/B gate of one sweep over two builds (--baseline-build) and the
cross-time comparison of two sweeps (compare OLD NEW), on stand-in builds
whose times are set by hand."""

import json
import os
import subprocess

import pytest

from conftest import SWEEP, run_sweep, runs_log, stand_in_build

GRID = ["--n", "16", "--threads", "1", "--block", "8", "--warmup", "0"]


def _sweep_json(out):
    with open(os.path.join(out, "results.json")) as f:
        return json.load(f)


def _builds(tmp_path, build, old, new):
    """Two stand-in builds of vantor_sse and vantor_blas: {name: times}."""
    return (stand_in_build(tmp_path / "old", build,
                           {k: {"times": v} for k, v in old.items()}),
            stand_in_build(tmp_path / "new", build,
                           {k: {"times": v} for k, v in new.items()}))


def _compare(old, new, *extra):
    return subprocess.run(["/usr/bin/python3", SWEEP, "compare", old, new] + list(extra),
                          capture_output=True, text=True, timeout=60)


# Well above the 10 ms under which a median is below the report's
# resolution (and never gated on).
STEADY = [20.0, 20.8, 19.2, 21.6, 20.0, 18.4]


def test_ab_catches_a_slower_build_and_names_each_point(build, cache, tmp_path):
    slow = [round(t * 1.25, 1) for t in STEADY]
    old, new = _builds(tmp_path, build, {"vantor_sse": STEADY, "vantor_blas": STEADY},
                       {"vantor_sse": slow, "vantor_blas": slow})
    out = str(tmp_path / "out")
    r = run_sweep(new, *GRID, "--baseline-build", old, "--max-slowdown", "5%",
                  "--cache", cache, "--out", out)
    assert r.returncode == 1, r.stdout + r.stderr
    for name in ("vantor_sse", "vantor_blas"):
        assert "sweep: SLOWER %s N=16 threads=1 width=8: median 1.250 x the old build" \
            % name in r.stderr
    doc = _sweep_json(out)
    # Two pairs: the exact test needs 2^-R below 0.05 / 2, so R = 6 by default.
    assert doc["sweep"]["repeat"] == 6
    new_points = [p for p in doc["points"] if p["side"] == "new"]
    assert len(new_points) == 2 and len(doc["points"]) == 4
    for p in new_points:
        assert p["slower"] is True and p["vs_old_median"] == pytest.approx(1.25, abs=0.01)
        assert p["vs_old_low"] <= 1.25 <= p["vs_old_high"]
    assert sorted(doc["slower"]) == ["vantor_blas N=16 threads=1 width=8 (new)",
                                     "vantor_sse N=16 threads=1 width=8 (new)"]
    # Both builds ran in every round, one after the other.
    assert len([x for x in runs_log(old) if x.split()[1] != "0"]) == 12
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    assert "## Against the old build" in text and "| SLOWER |" in text


def test_ab_same_build_never_fires(build, cache, tmp_path):
    old, _ = _builds(tmp_path, build, {"vantor_sse": STEADY, "vantor_blas": STEADY}, {})
    r = run_sweep(old, *GRID, "--baseline-build", old, "--max-slowdown", "5%",
                  "--cache", cache, "--out", str(tmp_path / "out"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SLOWER" not in r.stderr


@pytest.mark.parametrize("new_sse,new_blas,why", [
    # Median ratio 1.5, but two of six rounds at 0.9: the interval reaches
    # below the threshold, so the gate holds its fire.
    ([15.0, 9.0, 15.0, 15.0, 9.0, 15.0], [10.0] * 6, "interval"),
    # Five rounds at 1.3 and one at 1.04 on both points: p = 2/64 each, under
    # 0.05 alone but not under Holm's 0.025 for the first of two.
    ([13.0, 13.0, 10.4, 13.0, 13.0, 13.0], [13.0, 13.0, 10.4, 13.0, 13.0, 13.0],
     "family"),
])
def test_ab_gate_needs_the_whole_interval_over_the_family(
        build, cache, tmp_path, new_sse, new_blas, why):
    old, new = _builds(tmp_path, build, {"vantor_sse": [10.0], "vantor_blas": [10.0]},
                       {"vantor_sse": new_sse, "vantor_blas": new_blas})
    out = str(tmp_path / "out")
    r = run_sweep(new, *GRID, "--repeat", "6", "--baseline-build", old,
                  "--max-slowdown", "5%", "--cache", cache, "--out", out)
    assert r.returncode == 0, (why, r.stderr)
    assert "SLOWER" not in r.stderr
    sse = next(p for p in _sweep_json(out)["points"]
               if p["side"] == "new" and p["program"] == "vantor_sse")
    assert sse["vs_old_median"] > 1.05 and sse["slower"] is False


def test_ab_refuses_a_missing_baseline_build_before_any_run(build, cache, tmp_path):
    new = stand_in_build(tmp_path / "new", build, {"vantor_sse": {}})
    r = run_sweep(new, *GRID, "--baseline-build", str(tmp_path / "none"),
                  "--max-slowdown", "5%", "--cache", cache, "--out", str(tmp_path / "o"))
    assert r.returncode == 2 and "--baseline-build" in r.stderr
    assert runs_log(new) == []


def _two_sweeps(tmp_path, build, cache, old, new, grid=GRID + ["--repeat", "5"],
                new_grid=None):
    a, b = _builds(tmp_path, build, old, new)
    for folder, g in ((a, grid), (b, new_grid or grid)):
        r = run_sweep(folder, *g, "--cache", cache, "--out", folder + "/sweep")
        assert r.returncode in (0, 1), r.stderr
    return a + "/sweep", b + "/sweep"


def test_compare_refuses_when_no_point_matched(build, cache, tmp_path):
    a, b = _two_sweeps(tmp_path, build, cache, {"vantor_sse": STEADY},
                       {"vantor_sse": STEADY},
                       new_grid=["--n", "24"] + GRID[2:] + ["--repeat", "5"])
    for extra in ([], ["--max-slowdown", "5%"]):
        c = _compare(a, b, *extra)
        assert c.returncode == 2 and "Traceback" not in c.stderr
        lines = c.stderr.strip().splitlines()
        assert len(lines) == 1 and "nothing to compare" in lines[0], c.stderr


@pytest.mark.parametrize("change,why", [
    ({"verdict": "ERROR", "message": "round 1: crashed (SIGSEGV)"}, "new ERROR"),
    ({"verdict": "FAIL", "message": "run 1: check result 3.0"}, "new FAIL"),
    ({"round_times_ms": {"1": 10.0, "2": None}}, "is not a time"),
    ({"round_times_ms": {"1": 10.0, "2": -4.0}}, "time -4.0 is not a time"),
])
def test_compare_never_passes_a_bad_point(build, cache, tmp_path, change, why):
    a, b = _two_sweeps(tmp_path, build, cache, {"vantor_sse": STEADY},
                       {"vantor_sse": STEADY})
    path = os.path.join(b, "results.json")
    doc = _sweep_json(b)
    doc["points"][0].update(change)
    with open(path, "w") as f:
        json.dump(doc, f)
    c = _compare(a, b, "--max-slowdown", "5%")
    assert c.returncode == 1, c.stdout + c.stderr
    assert "sweep: NOT PASSED vantor_sse N=16 threads=1 width=8" in c.stderr
    assert why in c.stderr


def test_compare_uses_the_ratio_to_blas_and_exact_p(build, cache, tmp_path):
    # The whole machine 1.5 x slower in the new sweep: vantor_sse keeps its
    # ratio to vantor_blas, so only vantor_blas (compared by its times) is.
    slow = [t * 1.5 for t in STEADY]
    a, b = _two_sweeps(tmp_path, build, cache,
                       {"vantor_sse": STEADY, "vantor_blas": STEADY},
                       {"vantor_sse": slow, "vantor_blas": slow})
    c = _compare(a, b, "--max-slowdown", "5%")
    assert c.returncode == 1
    assert "SLOWER vantor_blas" in c.stderr and "SLOWER vantor_sse" not in c.stderr
    assert "| vantor_sse N=16 threads=1 width=8 | 20.0 | 30.0 | 1.000 | vs vantor_blas |" \
        in c.stdout
    assert "| absolute | 0.00397 |" in c.stdout  # 1 / C(10, 5), exact
    # The two ratios to vantor_blas it divided, old and new.
    row = next(x for x in c.stdout.splitlines() if x.startswith("| vantor_sse N=16"))
    assert row.endswith("| 1.000 | 1.000 |"), row
    # Three tied rounds a side, 0.1 ms apart: p = 1/20 exactly, not below;
    # and 1/20 is the least p three rounds a side can give, so the gate
    # could not have fired at all: it says so and fails.
    a, b = _two_sweeps(tmp_path / "ties", build, cache,
                       {"vantor_sse": [10.0]}, {"vantor_sse": [10.1]},
                       grid=GRID + ["--repeat", "3"])
    c = _compare(a, b, "--max-slowdown", "0%")
    assert c.returncode == 1 and "| absolute | 0.05 |" in c.stdout, c.stdout
    assert "the gate could not fire: 3 and 3 rounds" in c.stderr


def test_compare_states_provenance_and_refuses_another_machine(build, cache, tmp_path):
    a, b = _two_sweeps(tmp_path, build, cache, {"vantor_sse": STEADY},
                       {"vantor_sse": STEADY})
    doc = _sweep_json(b)
    doc["machine"]["hostname"] = "elsewhere"
    doc["provenance"]["values"] = "float"
    doc["sweep"]["cpus"] = [1000, 1001]  # a set no machine here runs on
    with open(os.path.join(b, "results.json"), "w") as f:
        json.dump(doc, f)
    c = _compare(a, b, "--max-slowdown", "5%")
    assert c.returncode == 2 and "ran on different machines" in c.stderr
    assert 'differs: values int, now float' in c.stdout
    assert "differs: pin set" in c.stdout and "differs: machine hostname" in c.stdout
    assert _compare(a, b, "--max-slowdown", "5%", "--any-machine").returncode == 0


def test_ab_takes_an_installed_prefix_as_the_old_build(build, cache, tmp_path):
    from conftest import BUILD_INFO
    prefix = tmp_path / "prefix"
    old = stand_in_build(prefix / "bin", build, {"vantor_sse": {"times": STEADY}},
                         info=dict(BUILD_INFO, commit="b" * 40))
    (prefix / "share" / "vantor").mkdir(parents=True)
    os.rename(os.path.join(old, "vantor-build-info.json"),
              str(prefix / "share" / "vantor" / "build-info.json"))
    new = stand_in_build(tmp_path / "new", build, {"vantor_sse": {"times": STEADY}})
    out = str(tmp_path / "out")
    r = run_sweep(new, *GRID, "--baseline-build", str(prefix), "--cache", cache,
                  "--out", out)
    assert r.returncode == 0, r.stderr
    doc = _sweep_json(out)
    assert doc["baseline_build"]["commit"] == "b" * 40
    assert doc["sweep"]["baseline_programs"] == {
        "vantor_sse": os.path.join(str(prefix), "bin", "vantor_sse")}
    assert {p["side"] for p in doc["points"]} == {"new", "old"}
