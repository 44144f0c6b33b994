# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep end to end, on the built programs and on stand-ins: output
files, rounds, provenance and --resume, the peak and start-up figures, the
gate, and every way a sweep can go wrong."""

import csv
import json
import os
import pty
import signal
import struct
import subprocess
import time

import pytest

from conftest import (BUILD_INFO, PROGRAMS, STAND_IN, SWEEP, run_sweep, runs_log,
                      stand_in_build, write_program)

# N 384: the smallest sizes the programs run in well under a second whose
# times are all above the report's 0.1 ms (vantor_blas on 2 threads takes
# about 0.5 ms); a time of 0.0 is an ERROR.
TINY = ["--n", "384", "--threads", "1", "2", "--block", "8", "16",
        "--repeat", "2", "--warmup", "1"]
PLOTS = ("gflops-vs-block.png", "speedup-vs-threads.png", "time-vs-n.png", "roofline.png")
COMPARE_PY = "/usr/share/benchmark/compare.py"


def read_csv(out):
    with open(os.path.join(out, "results.csv"), newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


def read_json(out, name="results.json"):
    with open(os.path.join(out, name)) as f:
        return json.load(f)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


def one_line(r):
    """The one stderr line of a refused sweep, checked to be just that."""
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in r.stderr, r.stderr
    return lines[0]


@pytest.mark.parametrize("values", ["int", "float"])
def test_tiny_sweep_of_the_real_programs(build, cache, tmp_path, values):
    out = str(tmp_path / "out")
    r = run_sweep(build, *TINY, "--values", values, "--pin", "0",
                  "--cache", cache, "--out", out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\r" not in r.stderr  # no progress bar off a terminal

    header, rows = read_csv(out)
    assert len(rows) == len(PROGRAMS) * 2 * 2
    assert {(x["program"], x["threads"], x["width"]) for x in rows} == \
        {(p, t, w) for p in PROGRAMS for t in ("1", "2") for w in ("8", "16")}
    doc = read_json(out)
    for x, p in zip(rows, doc["points"]):
        assert x["verdict"] == "PASS", x
        assert x["values"] == values and x["pin"] == "0"
        assert len(p["times_ms"]) == 2 and sorted(p["round_times_ms"]) == ["1", "2"]
        assert p["time_min_ms"] == min(p["times_ms"])
        if values == "float":
            assert 0.0 < p["check_bound"] < 6.0 ** 4  # 64's under 1.0, x (384/64)^4
            assert p["check_result"] <= p["check_bound"]
        if p["time_median_ms"] > 0:
            assert p["gflops"] == pytest.approx(2 * 384 ** 3 / (p["time_median_ms"] * 1e6))
        if p["program"] == "vantor_blas":
            assert p["schedule_bound"] is None
        else:
            assert p["schedule_bound"] == float(min(p["threads"], 384 // p["width"]))
        assert p["provenance"] in doc["point_provenance"]
        assert p["startup_ms"] is not None
    # Provenance: the build, the values and the inputs' checksums.
    prov = doc["provenance"]
    assert prov["values"] == values and prov["seed"] == 1
    assert "-ffp-contract=off" in json.dumps(prov["build"]["flags"])
    assert len(prov["build"]["commit"]) == 40
    inputs = doc["point_provenance"][doc["points"][0]["provenance"]]["inputs_sha256"]
    assert sorted(inputs) == ["a384.matrix", "b384.matrix", "c384.matrix"]
    assert all(len(v) == 64 for v in inputs.values())
    # The machine fingerprint.
    m = doc["machine"]
    assert doc["schema"] == 3 and m["lscpu"]["Architecture"] == "x86_64"
    assert m["caches"] and m["flags"] and m["affinity"] and m["kernel"]["release"]
    assert m["openblas"]["version"] and m["openblas"]["corename"]
    assert "OpenBLAS" in m["openblas"]["config"]
    # Rounds: a warm-up, then two measured, each running every point.
    assert [x["round"] for x in doc["rounds"]] == ["warmup 1", "1", "2"]
    for x in doc["rounds"]:
        assert len(x["order"]) == len(rows) == len(set(x["order"]))
        assert len(x["load_before"]) == 3 and len(x["load_after"]) == 3
    for name in PLOTS:
        width, height = png_size(os.path.join(out, name))
        assert width >= 1600 and height > 300, name
    with open(os.path.join(out, "summary.md")) as f:
        summary = f.read()
    assert "## N = 384" in summary and "Points that did not pass: 0" in summary
    assert "Noise gauge" in summary and "| vantor_blas | 2 |" in summary
    # Google Benchmark's compare.py reads two sweeps as two benchmark runs.
    out2 = str(tmp_path / "again")
    assert run_sweep(build, *TINY, "--values", values, "--pin", "0",
                     "--cache", cache, "--out", out2).returncode == 0
    bench = [b for b in read_json(out, "results-gbench.json")["benchmarks"]
             if b["run_type"] == "iteration"]
    assert len(bench) == len(rows) * 2
    assert [b["real_time"] for b in bench[:2]] == \
        [1000.0 * t for t in doc["points"][0]["times_ms"]]
    assert all(b["repetitions"] == 2 and b["time_unit"] == "us" for b in bench)
    c = subprocess.run(["/usr/bin/python3", COMPARE_PY, "benchmarks",
                        os.path.join(out, "results-gbench.json"),
                        os.path.join(out2, "results-gbench.json")],
                       capture_output=True, text=True, timeout=120)
    assert c.returncode == 0, c.stderr
    assert "vantor_sse/N:384/threads:2/width:16" in c.stdout


def _plant(folder, n, delta):
    """Adds `delta` to the last element of the reference cN.matrix."""
    path = os.path.join(folder, "c%d.matrix" % n)
    with open(path, "r+b") as f:
        f.seek(-4, os.SEEK_END)
        value = struct.unpack("<f", f.read(4))[0]
        f.seek(-4, os.SEEK_END)
        f.write(struct.pack("<f", value + delta))


# float: far above the bound of a correct product at N 392 (hundreds).
@pytest.mark.parametrize("values,delta", [("int", 1.0), ("float", 1e5)])
def test_a_wrong_reference_fails(build, tmp_path, values, delta):
    mine = str(tmp_path / "inputs")
    out = str(tmp_path / "out")
    grid = ["--n", "384", "392", "--threads", "1", "2", "--block", "8",
            "--repeat", "1", "--warmup", "0", "--values", values,
            "--cache", mine, "--out", out]
    assert run_sweep(build, *grid).returncode == 0
    _plant(os.path.join(mine, "n392-392x392x392-%s-seed1" % values), 392, delta)
    r = run_sweep(build, *grid)
    assert r.returncode == 1
    _, rows = read_csv(out)
    assert len(rows) == len(PROGRAMS) * 2 * 2
    for x in rows:
        assert x["verdict"] == ("FAIL" if x["n"] == "392" else "PASS"), x
        if x["n"] == "392":
            assert float(x["check_result"]) >= delta - 0.1
            assert x["message"].startswith("run 1: check result")
            assert "sweep: FAIL %s N=392 threads=%s width=8: run 1: check result" % (
                x["program"], x["threads"]) in r.stderr
    with open(os.path.join(out, "summary.md")) as f:
        assert "Points that did not pass: %d" % (len(PROGRAMS) * 2) in f.read()


def _config_build(tmp_path, build, name="b", **programs):
    return stand_in_build(tmp_path / name, build, programs or {
        "vantor_sse": {"times": [20.0, 20.8, 19.6, 20.4, 19.8]},
        "vantor_split": {"times": [40.0, 40.8, 39.6]},
        "vantor_blas": {"times": [15.0, 15.2, 14.9, 15.1, 15.3]}})


def test_rounds_run_every_point_before_the_next_round(build, cache, tmp_path):
    fake = _config_build(tmp_path, build)
    out = str(tmp_path / "out")
    args = ["--n", "16", "--threads", "1", "2", "--block", "4", "8", "--repeat", "3",
            "--warmup", "1", "--cache", cache, "--out", out]
    r = run_sweep(fake, *args)
    assert r.returncode == 0, r.stderr
    runs = [x for x in runs_log(fake) if x.split()[1] != "0"]
    assert len(runs) == 4 * 12  # 4 rounds of 12 points
    doc = read_json(out)
    orders = []
    for i, x in enumerate(doc["rounds"]):
        got = [line.split() for line in runs[12 * i:12 * i + 12]]
        want = [label.split() for label in x["order"]]
        # The log is the recorded order: program N threads width.
        assert [[g[0], "N=" + g[1], "threads=" + g[2], "width=" + g[3]] for g in got] == want
        orders.append(x["order"])
    assert len({tuple(o) for o in orders}) > 1  # shuffled per round
    # The order is seeded: the same seed, the same orders.
    out2 = str(tmp_path / "out2")
    assert run_sweep(fake, *args[:-2], "--out", out2).returncode == 0
    assert [x["order"] for x in read_json(out2)["rounds"]] == orders
    # Paired ratios: blas time / sse time of the same round, same threads and width.
    for p in doc["points"]:
        if p["program"] != "vantor_sse":
            continue
        blas = next(q for q in doc["points"] if q["program"] == "vantor_blas"
                    and (q["n"], q["threads"], q["width"]) == (p["n"], p["threads"], p["width"]))
        ratios = [blas["round_times_ms"][k] / p["round_times_ms"][k] for k in ("1", "2", "3")]
        assert p["vs_blas_median"] == pytest.approx(sorted(ratios)[1])
        assert p["vs_blas_min"] == pytest.approx(min(ratios))
    # The summary: each program at its best width, paired ratio beside it,
    # and the spread of vantor_blas across widths as the noise gauge.
    with open(os.path.join(out, "summary.md")) as f:
        summary = f.read()
    for t in (1, 2):
        mine = [q for q in doc["points"] if q["program"] == "vantor_sse" and q["threads"] == t]
        best = max(mine, key=lambda q: q["gflops"])
        assert "| vantor_sse | %d | %d | %.2f | %.2f | %.3f | %.3f (%.3f-%.3f) | %.1f |" % (
            t, best["width"], best["gflops_best"], best["gflops"], best["spread"],
            best["vs_blas_median"], best["vs_blas_min"], best["vs_blas_max"],
            best["pct_of_peak"]) in summary
    gauges = []
    for t in (1, 2):
        medians = [q["time_median_ms"] for q in doc["points"]
                   if q["program"] == "vantor_blas" and q["threads"] == t]
        gauges.append("%d threads %.3f" % (t, max(medians) / min(medians)))
    assert ", ".join(gauges) + "." in summary
    # Peak and start-up from the stand-ins: pct_of_peak against the best ISA.
    assert doc["peak"]["by_threads"] == {"1": 100.0, "2": 200.0}
    for q in doc["points"]:
        assert q["pct_of_peak"] == pytest.approx(100 * q["gflops"] / (100.0 * q["threads"]))
        assert q["startup_ms"] == 0.1 and q["startup_flag"] is False


def test_startup_above_a_tenth_of_t_is_flagged_and_peak_absent_is_stated(
        build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {
        "vantor_sse": {"times": [10.0], "startup": 1.5},
        "vantor_micro": {"times": [10.0], "startup": 0.2},
        "vantor_blas": {"times": [10.0], "startup": 0.5}}, peak=False)
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8",
                  "--repeat", "1", "--cache", cache, "--out", out)
    assert r.returncode == 0, r.stderr
    assert "sweep: vantor_peak is not in %s: no pct_of_peak" % fake in r.stderr
    assert "sweep: vantor_split is not in %s; the sweep goes on without it" % fake \
        in r.stderr
    doc = read_json(out)
    flags = {p["program"]: (p["startup_ms"], p["startup_flag"], p["pct_of_peak"])
             for p in doc["points"]}
    # vantor_micro is a default program once it is built.
    assert flags == {"vantor_sse": (1.5, True, None), "vantor_micro": (0.2, False, None),
                     "vantor_blas": (0.5, False, None)}
    assert "vantor_micro" not in r.stderr
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    assert "over 10% of T: 1" in text and "vantor_peak is not in" in text


def test_resume_keeps_points_of_the_same_provenance_only(build, cache, tmp_path):
    fake = _config_build(tmp_path, build)
    out = str(tmp_path / "out")
    grid = ["--n", "16", "--threads", "1", "2", "--block", "8", "--repeat", "2",
            "--cache", cache, "--out", out]
    assert run_sweep(fake, *grid).returncode == 0
    first = read_json(out)["points"]
    doc = read_json(out)
    doc["points"] = doc["points"][:3]  # an interrupted sweep: the third point
    doc["points"][2]["verdict"] = None  # had run only one of its rounds
    doc["points"][2]["round_times_ms"] = {"1": 10.0}
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(doc, f)
    before = len(runs_log(fake))
    r = run_sweep(fake, *grid, "--resume")
    assert r.returncode == 0, r.stderr
    again = read_json(out)["points"]
    assert len(again) == 6
    for a, b in zip(first[:2], again[:2]):  # kept as measured, not run again
        for k in ("round_times_ms", "date", "verdict", "provenance"):
            assert a[k] == b[k]
    measured = [x for x in runs_log(fake)[before:] if x.split()[1] != "0"]
    assert len(measured) == 4 * 3  # four points, a warm-up and two rounds each
    assert again[2]["verdict"] == "PASS" and len(again[2]["times_ms"]) == 2
    # Kept points shared no round with the vantor_blas points measured now.
    assert again[0]["vs_blas_median"] is None and again[2]["vs_blas_median"] is not None
    # A grown grid keeps the earlier points too.
    assert run_sweep(fake, *grid[:4], "3", *grid[4:], "--resume").returncode == 0
    assert len(read_json(out)["points"]) == 9
    # Another build, other values, another seed, a changed program: refused.
    info = dict(BUILD_INFO, native=True)
    with open(os.path.join(fake, "vantor-build-info.json"), "w") as f:
        json.dump(info, f)
    r = run_sweep(fake, *grid, "--resume")
    assert r.returncode == 2
    assert "was measured with another build.native false, now true" in one_line(r)
    with open(os.path.join(fake, "vantor-build-info.json"), "w") as f:
        json.dump(BUILD_INFO, f)
    for extra, why in ((["--values", "float"], 'values "int", now "float"'),
                       (["--seed", "7"], "seed 1, now 7")):
        r = run_sweep(fake, *grid, "--resume", *extra)
        assert r.returncode == 2 and why in one_line(r)
    with open(os.path.join(fake, "vantor_sse"), "a") as f:
        f.write("# rebuilt\n")
    r = run_sweep(fake, *grid, "--resume")
    assert r.returncode == 2
    assert "the program or its inputs changed" in one_line(r)
    assert len(read_json(out)["points"]) == 9  # nothing was written
    # A new --out is always fine.
    assert run_sweep(fake, *grid[:-1], str(tmp_path / "new"), "--resume").returncode == 0


@pytest.mark.parametrize("text,why", [
    ("[]", "holds list, not a sweep's results"),
    ("null", "holds null"),
    ("3", "holds int"),
    ("{", "is not JSON"),
    ('{"schema": 1}', "has schema 1, not 3"),
    ("POINT:{}", "point 1 has no program"),
    ('POINT:{"n": "big"}', 'point 1: n is "big"'),
    ('POINT:{"times_ms": ["x"]}', "times_ms holds something other than numbers"),
])
def test_resume_refuses_results_of_another_shape(build, cache, tmp_path, text, why):
    fake = _config_build(tmp_path, build)
    out = str(tmp_path / "out")
    grid = ["--n", "16", "--threads", "1", "--block", "8", "--repeat", "1",
            "--cache", cache, "--out", out]
    assert run_sweep(fake, *grid).returncode == 0
    if text.startswith("POINT:"):
        doc = read_json(out)
        change = json.loads(text[len("POINT:"):])
        doc["points"][0] = dict(doc["points"][0], **change) if change else 5
        if not change:
            doc["points"][0] = {}
        text = json.dumps(doc)
    with open(os.path.join(out, "results.json"), "w") as f:
        f.write(text)
    for _ in range(2):  # the same line every time, never a crash
        r = run_sweep(fake, *grid, "--resume")
        assert r.returncode == 2
        assert why in one_line(r) and "--resume" in one_line(r)


def test_gate_on_a_slower_program(build, cache, tmp_path):
    grid = ["--n", "16", "--threads", "1", "--block", "8", "--repeat", "5",
            "--warmup", "0", "--cache", cache]
    steady = {"times": [10.0, 10.4, 9.8, 10.2, 9.9]}
    old = _config_build(tmp_path, build, "old", vantor_sse={"sleep": 0.01},
                        vantor_blas=steady)
    same = _config_build(tmp_path, build, "same", vantor_sse=steady, vantor_blas=steady)
    slow = _config_build(tmp_path, build, "slow", vantor_sse={"sleep": 0.05},
                         vantor_blas=steady)
    for fake in (old, same):
        assert run_sweep(fake, *grid, "--out", fake + "/sweep").returncode == 0
    r = run_sweep(slow, *grid, "--out", slow + "/sweep", "--baseline", old + "/sweep",
                  "--max-slowdown", "5%")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "sweep: SLOWER vantor_sse N=16 threads=1 width=8: median" in r.stderr
    assert "SLOWER vantor_blas" not in r.stderr
    # compare OLD NEW: the same table and the same gate.
    c = subprocess.run(["/usr/bin/python3", SWEEP, "compare", old + "/sweep",
                        slow + "/sweep/results.json", "--max-slowdown", "5%"],
                       capture_output=True, text=True, timeout=60)
    assert c.returncode == 1 and "SLOWER vantor_sse" in c.stderr
    assert "| vantor_blas N=16 threads=1 width=8 | 10.0 | 10.0 | 1.000 |" in c.stdout
    # Two sweeps of one build: no point is slower.
    again = run_sweep(same, *grid, "--out", same + "/again",
                      "--baseline", same + "/sweep", "--max-slowdown", "5%")
    assert again.returncode == 0, again.stdout + again.stderr
    c = subprocess.run(["/usr/bin/python3", SWEEP, "compare", same + "/sweep",
                        same + "/again", "--max-slowdown", "5%"],
                       capture_output=True, text=True, timeout=60)
    assert c.returncode == 0 and "1 points in both" not in c.stdout
    assert "2 points in both, 0 only in old, 0 only in new; 2 compared" in c.stdout
    # Slower by 20 % at the median, but no more than the noise: not significant.
    for name, times in (("noisy_old", [10, 30, 10, 30, 10]), ("noisy_new", [12, 30, 12, 30, 12])):
        fake = _config_build(tmp_path, build, name, vantor_sse={"times": times},
                             vantor_blas=steady)
        assert run_sweep(fake, *grid, "--out", fake + "/sweep").returncode == 0
    c = subprocess.run(["/usr/bin/python3", SWEEP, "compare", str(tmp_path / "noisy_old/sweep"),
                        str(tmp_path / "noisy_new/sweep"), "--max-slowdown", "5%"],
                       capture_output=True, text=True, timeout=60)
    assert c.returncode == 0, c.stderr
    assert "| vantor_sse N=16 threads=1 width=8 | 10.0 | 12.0 | 1.200 |" in c.stdout
    bad = subprocess.run(["/usr/bin/python3", SWEEP, "compare", same + "/sweep",
                          str(tmp_path / "nowhere")], capture_output=True, text=True)
    assert bad.returncode == 2 and "Traceback" not in bad.stderr


def test_nan_negative_and_a_program_given_by_path(build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {
        "vantor_blas": {"checks": ["0.0", "nan", "0.0"]}})
    mine = write_program(tmp_path, "my_gemm", STAND_IN, {"checks": ["0.0", "-5.0"]})
    good = write_program(tmp_path, "their_gemm", STAND_IN, {"times": [4.0]})
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "2", "--block", "8", "--repeat", "3",
                  "--warmup", "0", "--programs", "vantor_blas", mine, good,
                  "--cache", cache, "--out", out)
    assert r.returncode == 1
    doc = read_json(out)
    got = {p["program"]: (p["verdict"], p["message"]) for p in doc["points"]}
    assert got["vantor_blas"] == ("FAIL", "run 2: check result is NaN")
    assert got["my_gemm"][0] == "FAIL"
    assert got["my_gemm"][1].startswith("run 2: check result -5.0 is negative")
    assert got["their_gemm"] == ("PASS", "")
    their = next(p for p in doc["points"] if p["program"] == "their_gemm")
    assert their["path"] == good and their["schedule_bound"] == 2.0
    # JSON has no NaN: null, with the point saying which value it was.
    nan = next(p for p in doc["points"] if p["program"] == "vantor_blas")
    assert nan["check_result"] is None and nan["nonfinite"] == {"check_result": "nan"}
    assert "sweep: FAIL vantor_blas N=16 threads=2 width=8: run 2: check result is NaN" \
        in r.stderr and "ERROR" not in r.stderr
    # A path that is not a program: refused before any run.
    r = run_sweep(fake, "--programs", str(tmp_path / "none"), "--out", out)
    assert r.returncode == 2 and "no such program" in one_line(r)


FAKES = {
    "vantor_sse": "#!/bin/sh\nkill -SEGV $$\n",
    "vantor_split": "#!/bin/sh\necho 'Check Result: 0.0'\n",
    "vantor_blas": "#!/bin/sh\necho 'vantor_blas: a16.matrix: cannot open' >&2\nexit 3\n",
}


def test_failing_programs_are_marked_and_left_out_of_later_rounds(build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_ok": {"times": [2.0]}})
    for name, text in FAKES.items():
        write_program(fake, name, text.replace(
            "#!/bin/sh\n", "#!/bin/sh\n[ $1 = 0 ] "
            "&& printf 'Check Result: 0.0\\nT= 0.1(ms)\\n' && exit 0\n"
            "echo x >> %s/$(basename $0).runs\n" % fake))
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8", "16",
                  "--repeat", "3", "--cache", cache, "--out", out,
                  "--programs", *FAKES, "vantor_ok")
    assert r.returncode == 1
    got = {(p["program"], p["width"]): (p["verdict"], p["message"])
           for p in read_json(out)["points"]}
    expected = {
        "vantor_sse": "round warmup 1: crashed (SIGSEGV)",
        "vantor_split": "round warmup 1: printed no report: the time line",
        "vantor_blas": "round warmup 1: ended with status 3: vantor_blas: a16.matrix: "
                       "cannot open",
    }
    assert len(got) == 8
    for (program, width), (verdict, message) in got.items():
        if program == "vantor_ok":
            assert (verdict, message) == ("PASS", "")
        else:
            assert verdict == "ERROR" and message.startswith(expected[program]), message
            with open(os.path.join(fake, program + ".runs")) as f:
                assert len(f.read().split()) == 2  # once per width, then left out
    assert r.stderr.count("sweep: ERROR") == 6
    assert "vantor_ok" in r.stdout  # the summary still has the one that works
    for name in PLOTS:
        png_size(os.path.join(out, name))


def test_no_build_fails_before_any_run(tmp_path):
    empty = tmp_path / "build"
    empty.mkdir()
    out = tmp_path / "out"
    r = run_sweep(str(empty), "--out", str(out))
    assert r.returncode == 2
    line = one_line(r)
    assert line.startswith("sweep: no programs in %s; build them with: cmake -S " % empty)
    assert "cmake --build %s" % empty in line
    assert not (out / "results.json").exists()


def test_mpi_runs_under_mpirun(build, cache, tmp_path):
    fake = _config_build(tmp_path, build)
    write_program(fake, "vantor_mpi", STAND_IN, {"times": [3.0]})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # mpirun stand-in: logs its options and runs the program once.
    write_program(bin_dir, "mpirun", '#!/bin/sh\necho "mpirun $*" >> %s/runs.log\n'
                  'while [ "$1" != -np ]; do shift; done; shift 2; exec "$@"\n' % fake)
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8", "--repeat", "1",
                  "--ranks", "2", "3", "--cache", cache, "--out", out,
                  env={"PATH": "%s:%s" % (bin_dir, os.environ["PATH"])})
    assert r.returncode == 0, r.stderr
    root = "--allow-run-as-root " if os.geteuid() == 0 else ""
    log = runs_log(fake)
    for ranks in (2, 3):
        assert "mpirun %s--oversubscribe --bind-to none -np %d %s/vantor_mpi 16 1 8" % (
            root, ranks, fake) in log
    mpi = [p for p in read_json(out)["points"] if p["program"] == "vantor_mpi"]
    assert sorted(p["ranks"] for p in mpi) == [2, 3]
    assert all(p["verdict"] == "PASS" and p["schedule_bound"] is None for p in mpi)
    # Without vantor_mpi in the build, --ranks is stated and left out.
    os.remove(os.path.join(fake, "vantor_mpi"))
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8", "--repeat", "1",
                  "--ranks", "2", "--cache", cache, "--out", str(tmp_path / "o2"))
    assert r.returncode == 0 and "vantor_mpi is not in" in r.stderr


def test_generation_is_bounded_by_the_timeout(build, tmp_path):
    fake = _config_build(tmp_path, build)
    os.remove(os.path.join(fake, "vantor_gen"))
    write_program(fake, "vantor_gen", "#!/bin/sh\nexec sleep 60\n")
    began = time.monotonic()
    r = run_sweep(fake, "--n", "16", "--timeout", "1", "--cache", str(tmp_path / "c"),
                  "--out", str(tmp_path / "out"))
    assert time.monotonic() - began < 30
    assert r.returncode == 2
    assert "vantor_gen 16 did not finish within 1 s (--timeout)" in one_line(r)


@pytest.mark.parametrize("args,why", [
    (["--n", "x"], "argument --n: 'x' is not an integer"),
    (["--threads", "0"], "argument --threads: 0 is not 1 or more"),
    (["--block", "8", "-4"], "argument --block: -4 is not 1 or more"),
    (["--n", "0"], "0 is not 1 or more"),
    (["--values", "double"], "invalid choice"),
    (["--repeat", "0"], "0 is not 1 or more"),
    (["--shape", "4x4"], "is not ROWSxINNERxCOLS"),
    (["--ranks", "0"], "0 is not 1 or more"),
    (["--max-slowdown", "5%"], "--max-slowdown needs --baseline"),
    (["--baseline", "x", "--max-slowdown", "fast"], "is not a percentage"),
    (["--pin", "99999"], "--pin 99999 is not a usable processor list"),
    (["--out", "FILE"], "--out FILE is not a folder"),
    (["--out", "FILE/under"], "--out FILE/under is not a folder that can be made"),
    (["--cache", "FILE/under"], "--cache FILE/under is not a folder that can be made"),
    (["--bogus"], "unrecognized arguments"),
])
def test_bad_options(build, tmp_path, args, why):
    (tmp_path / "FILE").write_text("a file\n")
    args = [a.replace("FILE", str(tmp_path / "FILE")) for a in args]
    if "--out" not in args:
        args += ["--out", str(tmp_path / "out")]
    r = run_sweep(build, *args)
    assert r.returncode == 2
    assert why.replace("FILE", str(tmp_path / "FILE")) in r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("args,first", [
    (["--help"], "usage: sweep "), (["compare", "--help"], "usage: sweep compare "),
])
def test_help(args, first):
    r = subprocess.run(["/usr/bin/python3", SWEEP] + args, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.startswith(first) and r.stderr == ""


@pytest.mark.parametrize("delay", [0.5, 2.0])
def test_ctrl_c_exits_130_without_a_traceback(build, tmp_path, delay):
    fake = _config_build(tmp_path, build, vantor_sse={"sleep": 0.2},
                         vantor_blas={"sleep": 0.2})
    proc = subprocess.Popen(
        ["/usr/bin/python3", SWEEP, "--build", fake, "--n", "16", "--repeat", "20",
         "--cache", str(tmp_path / "c"), "--out", str(tmp_path / "out")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "Traceback" not in err and "sweep: interrupted" in err


def test_progress_bar_and_time_left_on_a_terminal(build, cache, tmp_path):
    fake = _config_build(tmp_path, build)
    leader, follower = pty.openpty()
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen(
        ["/usr/bin/python3", SWEEP, "--build", fake, "--n", "16",
         "--threads", "1", "--block", "8", "--repeat", "2", "--warmup", "0",
         "--programs", "vantor_blas", "--cache", cache,
         "--out", str(tmp_path / "out")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower,
        env=env)
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    assert proc.wait(timeout=120) == 0
    assert b"1/2 round 1: vantor_blas N=16 threads=1 width=8, time left unknown" in seen
    assert b"2/2 round 2: vantor_blas N=16 threads=1 width=8, 0:00 left" in seen


def test_installed_layout_finds_its_modules_version_and_build(build, cache, tmp_path):
    prefix = tmp_path / "prefix"
    lib = prefix / "lib" / "vantor" / "sweeplib"
    lib.mkdir(parents=True)
    scripts = os.path.join(os.path.dirname(SWEEP), "sweeplib")
    for name in os.listdir(scripts):
        if name.endswith(".py"):
            with open(os.path.join(scripts, name)) as f:
                (lib / name).write_text(f.read())
    (lib / "_version.py").write_text('VERSION = "9.8.7"\n')
    bin_dir = stand_in_build(prefix / "bin", build, {"vantor_sse": {"times": [1.0]}})
    # The build record as the package installs it: share/vantor/build-info.json.
    share = prefix / "share" / "vantor"
    share.mkdir(parents=True)
    os.rename(os.path.join(bin_dir, "vantor-build-info.json"), str(share / "build-info.json"))
    with open(SWEEP) as f:
        write_program(bin_dir, "vantor_sweep", f.read())
    launcher = os.path.join(bin_dir, "vantor_sweep")
    before = os.listdir(bin_dir)
    v = subprocess.run(["/usr/bin/python3", launcher, "--version"],
                       capture_output=True, text=True, timeout=60)
    # Its name is the one it was called by, in the version, the help's
    # examples (installed commands, not the checkout's) and its errors.
    assert v.returncode == 0 and v.stdout == "vantor_sweep 9.8.7\n"
    h = subprocess.run(["/usr/bin/python3", launcher, "--help"],
                       capture_output=True, text=True, timeout=60)
    assert h.returncode == 0 and h.stdout.startswith("usage: vantor_sweep ")
    assert "  vantor_sweep compare OLD NEW" in h.stdout and "scripts/sweep" not in h.stdout
    bad = subprocess.run(["/usr/bin/python3", launcher, "--n", "x"],
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and bad.stdout == ""
    assert bad.stderr.splitlines() == [
        "vantor_sweep: argument --n: 'x' is not an integer (vantor_sweep --help)"]
    c = subprocess.run(["/usr/bin/python3", launcher, "compare", "nonexist", "nonexist"],
                       capture_output=True, text=True, timeout=60)
    assert c.returncode == 2 and c.stderr.startswith("vantor_sweep compare: cannot read ")
    assert "Errno" not in c.stderr
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "xdg"))
    r = subprocess.run(["/usr/bin/python3", launcher, "--n", "16", "--threads", "1",
                        "--block", "8", "--repeat", "1"],
                       capture_output=True, text=True, timeout=120, env=env,
                       stdin=subprocess.DEVNULL, cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    # The results go to a new folder in the current one, never beside the
    # programs.
    made = [x for x in os.listdir(str(tmp_path)) if x.startswith("sweep-")]
    assert len(made) == 1, os.listdir(str(tmp_path))
    assert os.path.isfile(os.path.join(str(tmp_path), made[0], "results.json"))
    doc = read_json(os.path.join(str(tmp_path), made[0]))
    assert doc["build"]["commit"] == BUILD_INFO["commit"]
    assert doc["build"]["source"].endswith("share/vantor/build-info.json")
    # The inputs in the user's cache folder.
    assert os.listdir(str(tmp_path / "xdg" / "vantor" / "inputs"))
    assert [x for x in os.listdir(bin_dir) if x not in before and
            os.path.isdir(os.path.join(bin_dir, x))] == []


def test_default_build_is_the_presets_or_the_one_line_builds(tmp_path):
    from sweeplib import plan
    root = tmp_path / "checkout"
    for sub in ("build", os.path.join("build", "release")):
        (root / sub).mkdir(parents=True, exist_ok=True)
    assert plan.default_build(str(root), str(tmp_path)) == str(root / "build" / "release")
    write_program(root / "build", "vantor_sse", "#!/bin/sh\n")
    assert plan.default_build(str(root), str(tmp_path)) == str(root / "build")
    write_program(root / "build" / "release", "vantor_sse", "#!/bin/sh\n")
    assert plan.default_build(str(root), str(tmp_path)) == str(root / "build" / "release")
    assert "-j$(nproc)" in plan.build_hint(str(root), str(root / "build"))
