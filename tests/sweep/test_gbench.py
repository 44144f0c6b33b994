# SPDX-License-Identifier: BSD-3-Clause
"""The Google Benchmark export on points made by hand, read by Debian's
compare.py (libbenchmark-tools); the shared points of two grids."""

import json
import os
import subprocess

import pytest

from sweeplib import gbench

COMPARE_PY = "/usr/share/benchmark/compare.py"

DOC = {"date": "2026-01-01T00:00:00+00:00",
       "machine": {"hostname": "h", "cores": 4, "load_average": [0.5, 0.4, 0.3],
                   "caches": [{"level": "1", "type": "Data", "size": "32K",
                               "shared_cpu_list": "0"},
                              {"level": "3", "type": "Unified", "size": "32768K",
                               "shared_cpu_list": "0-14"}]}}


def _point(program, n, width, times, threads=1, verdict="PASS"):
    return {"program": program, "n": n, "rows": n, "inner": n, "cols": n,
            "threads": threads, "width": width, "ranks": None, "verdict": verdict,
            "times_ms": times}


def test_repetitions_aggregates_and_the_flop_rate():
    doc = gbench.export(DOC, [_point("vantor_sse", 100, 16, [2.0, 4.0, 3.0, 10.0]),
                              _point("vantor_sse", 100, 32, [1.0], verdict="ERROR"),
                              _point("vantor_blas", 100, 16, [1.0, 1.0])], mhz=2445)
    c = doc["context"]
    assert c["mhz_per_cpu"] == 2445 and c["num_cpus"] == 4
    assert c["caches"] == [{"type": "Data", "level": 1, "size": 32768, "num_sharing": 1},
                           {"type": "Unified", "level": 3, "size": 32 << 20,
                            "num_sharing": 15}]
    b = {x["name"]: x for x in doc["benchmarks"]}
    name = "vantor_sse/N:100/threads:1/width:16"
    reps = [x for x in doc["benchmarks"] if x["name"] == name]
    # In microseconds, compare.py's unit: milliseconds would show whole ones.
    assert [x["real_time"] for x in reps] == [2000.0, 4000.0, 3000.0, 10000.0]
    assert {x["time_unit"] for x in doc["benchmarks"]} == {"us"}
    assert all(x["run_type"] == "iteration" and x["repetitions"] == 4 for x in reps)
    # 2 x 100^3 FLOP in 2 ms: 1e9 FLOP/s.
    assert reps[0]["FLOP/s"] == pytest.approx(1e9)
    assert b[name + "_median"]["real_time"] == 3500.0
    assert b[name + "_mean"]["real_time"] == 4750.0
    assert b[name + "_min"]["real_time"] == 2000.0 and b[name + "_max"]["real_time"] == 10000.0
    # Sample deviation: squares 7.5625 + 0.5625 + 3.0625 + 27.5625 over 3.
    assert b[name + "_stddev"]["real_time"] == pytest.approx(1000 * (38.75 / 3) ** 0.5)
    assert b[name + "_cv"]["real_time"] == pytest.approx((38.75 / 3) ** 0.5 / 4.75)
    assert b[name + "_cv"]["aggregate_unit"] == "percentage"
    # Counters aggregate as Google Benchmark's do: the median of the rates.
    assert b[name + "_median"]["FLOP/s"] == pytest.approx((2e6 / 4e-3 + 2e6 / 3e-3) / 2)
    for agg in ("mean", "median", "stddev", "cv", "min", "max"):
        x = b[name + "_" + agg]
        assert (x["run_type"], x["aggregate_name"], x["run_name"]) == ("aggregate", agg, name)
    # The point in error is not exported; families count the exported ones.
    assert not any("width:32" in x["name"] for x in doc["benchmarks"])
    assert {x["family_index"] for x in doc["benchmarks"]} == {0, 1}
    json.dumps(doc, allow_nan=False)


def _write(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def _compare(*files):
    run = subprocess.run(["/usr/bin/python3", COMPARE_PY, "--no-color", "benchmarks"]
                         + list(files), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.skipif(not os.path.isfile(COMPARE_PY),
                    reason="compare.py needs the Debian package libbenchmark-tools")
def test_compare_py_reads_the_export_and_the_shared_points(tmp_path):
    # Old: widths 16 and 32; new: 16 and 64, width 16 twice as fast.
    old = gbench.export(DOC, [_point("vantor_sse", 100, 16, [4.0, 4.0, 4.2]),
                              _point("vantor_sse", 100, 32, [1.0, 1.1, 1.0])], mhz=2000)
    new = gbench.export(DOC, [_point("vantor_sse", 100, 16, [2.0, 2.0, 2.1]),
                              _point("vantor_sse", 100, 64, [50.0, 50.0, 51.0])], mhz=2000)
    text = _compare(_write(str(tmp_path / "a.json"), old), _write(str(tmp_path / "b.json"), new))
    assert "vantor_sse/N:100/threads:1/width:16_median" in text
    assert "vantor_sse/N:100/threads:1/width:16_cv" in text
    # Over the whole files the overall figure mixes widths 32 and 64: it
    # reports new as much slower although the one shared point is faster.
    overall = [line for line in text.splitlines() if line.startswith("OVERALL_GEOMEAN")]
    assert overall and float(overall[0].split()[1]) > 1.0
    out = str(tmp_path / "shared")
    with open(str(tmp_path / "log"), "w") as log:
        assert gbench.main([str(tmp_path / "a.json"), str(tmp_path / "b.json"), out],
                           out=log) == 0
    with open(str(tmp_path / "log")) as log:
        said = log.read()
    assert "1 benchmarks in both" in said and "only in old: vantor_sse/N:100/threads:1/width:32" \
        in said and "only in new: vantor_sse/N:100/threads:1/width:64" in said
    text = _compare(os.path.join(out, "old.json"), os.path.join(out, "new.json"))
    assert "width:32" not in text and "width:64" not in text
    overall = [line for line in text.splitlines() if line.startswith("OVERALL_GEOMEAN")]
    assert overall and float(overall[0].split()[1]) == pytest.approx(-0.5, abs=0.02)


def test_shared_needs_two_benchmark_files(tmp_path):
    bad = _write(str(tmp_path / "bad.json"), {"points": []})
    assert gbench.main([bad, bad, str(tmp_path / "o")]) == 2
    assert gbench.main([bad]) == 2


def test_the_sweep_runs_gbench_shared(tmp_path):
    sweep = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "sweep")
    a = _write(str(tmp_path / "a.json"), gbench.export(DOC, [
        _point("vantor_sse", 100, 16, [4.0, 4.1])], mhz=1))
    b = _write(str(tmp_path / "b.json"), gbench.export(DOC, [
        _point("vantor_sse", 100, 16, [2.0, 2.1]), _point("vantor_sse", 100, 8, [9.0])], mhz=1))
    run = subprocess.run(["/usr/bin/python3", sweep, "gbench-shared", a, b, str(tmp_path / "o")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "1 benchmarks in both; left out: 0 only in old, 1 only in new" in run.stdout
    with open(str(tmp_path / "o" / "new.json")) as f:
        names = {x["run_name"] for x in json.load(f)["benchmarks"]}
    assert names == {"vantor_sse/N:100/threads:1/width:16"}


def test_shared_matches_an_ab_sweep_as_compare_does_and_needs_a_shared_point(
        tmp_path, capsys):
    plain = gbench.export(DOC, [_point("vantor_sse", 100, 16, [4.0, 4.1])], mhz=1)
    ab = gbench.export(DOC, [dict(_point("vantor_sse", 100, 16, [2.0, 2.1]), side="new"),
                             dict(_point("vantor_sse", 100, 16, [9.0, 9.1]), side="old")],
                       mhz=1)
    assert {b["run_name"] for b in ab["benchmarks"]} == {
        "vantor_sse/N:100/threads:1/width:16/new", "vantor_sse/N:100/threads:1/width:16/old"}
    a, b = _write(str(tmp_path / "plain.json"), plain), _write(str(tmp_path / "ab.json"), ab)
    out = str(tmp_path / "o")
    assert gbench.main([a, b, out]) == 0
    assert "1 benchmarks in both; left out: 0 only in old, 0 only in new" in \
        capsys.readouterr().out
    with open(os.path.join(out, "new.json")) as f:
        new = json.load(f)["benchmarks"]
    # The new build's points, under the plain sweep's names.
    assert {x["run_name"] for x in new} == {"vantor_sse/N:100/threads:1/width:16"}
    assert [x["real_time"] for x in new if x["run_type"] == "iteration"] == [2000.0, 2100.0]
    assert "vantor_sse/N:100/threads:1/width:16_median" in {x["name"] for x in new}
    # Nothing in common: an error, and nothing written.
    other = _write(str(tmp_path / "other.json"), gbench.export(
        DOC, [_point("vantor_sse", 200, 16, [4.0])], mhz=1))
    assert gbench.main([a, other, str(tmp_path / "none")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "share no benchmark" in err[0]
    assert not os.path.exists(str(tmp_path / "none"))


def test_the_context_names_version_commit_dirty_and_pin():
    doc = dict(DOC, version="1.2.3", sweep={"pin": "0-3"},
               build={"commit": "c" * 40, "dirty": True, "project_version": "1.2.3"})
    c = gbench.export(doc, [], mhz=1)["context"]
    assert (c["vantor_version"], c["vantor_commit"], c["vantor_dirty"], c["vantor_pin"]) == \
        ("1.2.3", "c" * 40, True, "0-3")
