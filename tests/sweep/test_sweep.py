"""./scripts/sweep end to end on the built programs: output files, verdicts,
--resume, a planted wrong reference, and programs that fail."""

import csv
import json
import os
import pty
import shutil
import struct
import subprocess

import pytest

from conftest import PROGRAMS, SWEEP, run_sweep

COLUMNS = [
    "program", "n", "rows", "inner", "cols", "values", "seed", "threads",
    "width", "pin", "repeat", "warmup", "verdict", "message", "check_result",
    "check_bound", "time_min_ms", "time_median_ms", "time_max_ms", "spread",
    "gflops", "speedup", "efficiency", "schedule_bound", "block_row_num",
    "chunk", "times_ms", "date",
]
TINY = ["--n", "64", "--threads", "1", "2", "--block", "8", "16",
        "--repeat", "2", "--warmup", "1"]
PLOTS = ("gflops-vs-block.png", "speedup-vs-threads.png", "time-vs-n.png")


def read_csv(out):
    with open(os.path.join(out, "results.csv"), newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


def read_json(out):
    with open(os.path.join(out, "results.json")) as f:
        return json.load(f)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


@pytest.mark.parametrize("values", ["int", "float"])
def test_tiny_sweep(build, cache, tmp_path, values):
    out = str(tmp_path / "out")
    r = run_sweep(build, *TINY, "--values", values, "--pin", "0",
                  "--cache", cache, "--out", out)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\r" not in r.stderr  # no progress bar off a terminal

    header, rows = read_csv(out)
    assert header == COLUMNS
    assert len(rows) == len(PROGRAMS) * 2 * 2
    assert {(x["program"], x["threads"], x["width"]) for x in rows} == \
        {(p, t, w) for p in PROGRAMS for t in ("1", "2") for w in ("8", "16")}
    for x in rows:
        assert x["verdict"] == "PASS", x
        assert (x["rows"], x["inner"], x["cols"]) == ("64", "64", "64")
        assert x["values"] == values and x["pin"] == "0" and x["seed"] == "1"
        times = [float(t) for t in x["times_ms"].split()]
        assert len(times) == 2
        assert float(x["time_min_ms"]) == min(times)
        assert float(x["time_max_ms"]) == max(times)
        if values == "int":
            assert float(x["check_result"]) == 0.0
        else:
            assert 0.0 < float(x["check_bound"]) < 1.0  # 64^3/4 * 66 * 2^-24
            assert float(x["check_result"]) <= float(x["check_bound"])
        if float(x["time_median_ms"]) > 0:
            assert float(x["gflops"]) == pytest.approx(
                2 * 64 ** 3 / (float(x["time_median_ms"]) * 1e6), rel=1e-5)
        if x["threads"] == "1" and x["speedup"]:
            assert float(x["speedup"]) == 1.0 and float(x["efficiency"]) == 1.0
        if x["program"] == "vantor_blas":
            assert x["schedule_bound"] == ""
        else:
            block_rows = 64 // int(x["width"])
            assert int(x["block_row_num"]) == block_rows
            assert float(x["schedule_bound"]) == float(min(int(x["threads"]), block_rows))

    doc = read_json(out)
    assert [p["program"] for p in doc["points"]] == [x["program"] for x in rows]
    assert doc["machine"]["processor"] and doc["machine"]["cores"] >= 1
    assert doc["build"]["compiler"] and doc["build"]["build_type"]
    assert "-ffp-contract=off" in doc["build"]["compile_flags"]
    assert doc["build"]["commit"] and len(doc["build"]["commit"].split()[0]) == 40
    assert doc["date"][:2] == "20" and doc["sweep"]["seed"] == 1
    assert doc["sweep"]["values"] == values and doc["sweep"]["repeat"] == 2

    for name in PLOTS:
        width, height = png_size(os.path.join(out, name))
        assert 100 < width < 2000 and 100 < height < 2000
    with open(os.path.join(out, "summary.md")) as f:
        summary = f.read()
    assert "## N = 64" in summary and "Points that did not pass: 0" in summary
    # The inputs were made once and are kept by what makes them.
    assert os.path.isfile(os.path.join(cache, "n64-64x64x64-%s-seed1" % values,
                                       "c64.matrix"))


def test_resume_skips_what_was_measured(build, cache, tmp_path):
    out = str(tmp_path / "out")
    grid = ["--n", "48", "--threads", "1", "2", "--block", "16",
            "--repeat", "2", "--cache", cache, "--out", out]
    assert run_sweep(build, *grid).returncode == 0
    first = read_json(out)["points"]
    assert len(first) == 6
    # An interrupted sweep: the last two points never reached the files.
    doc = read_json(out)
    doc["points"] = doc["points"][:4]
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(doc, f)
    r = run_sweep(build, *grid, "--resume")
    assert r.returncode == 0, r.stderr
    again = read_json(out)["points"]
    assert len(again) == 6
    assert again[:4] == first[:4]  # same times, same dates: not run again
    assert [p["program"] for p in again[4:]] == ["vantor_blas"] * 2
    _, rows = read_csv(out)
    assert len(rows) == 6
    # A grown grid keeps the earlier points too.
    r = run_sweep(build, *grid[:4], "3", *grid[4:], "--resume")
    assert r.returncode == 0, r.stderr
    grown = read_json(out)["points"]
    assert len(grown) == 9 and [p for p in grown if p in again] == again
    # Without --resume the folder starts over.
    assert run_sweep(build, *grid).returncode == 0
    assert len(read_json(out)["points"]) == 6


def _plant(folder, n, delta):
    """Adds `delta` to the last element of the reference cN.matrix."""
    path = os.path.join(folder, "c%d.matrix" % n)
    with open(path, "r+b") as f:
        f.seek(-4, os.SEEK_END)
        value = struct.unpack("<f", f.read(4))[0]
        f.seek(-4, os.SEEK_END)
        f.write(struct.pack("<f", value + delta))


@pytest.mark.parametrize("values,delta", [("int", 1.0), ("float", 0.5)])
def test_a_wrong_reference_fails(build, cache, tmp_path, values, delta):
    mine = str(tmp_path / "inputs")
    out = str(tmp_path / "out")
    grid = ["--n", "32", "40", "--threads", "1", "2", "--block", "8",
            "--repeat", "1", "--warmup", "0", "--values", values,
            "--cache", mine, "--out", out]
    assert run_sweep(build, *grid).returncode == 0
    _plant(os.path.join(mine, "n40-40x40x40-%s-seed1" % values), 40, delta)
    r = run_sweep(build, *grid)
    assert r.returncode == 1
    _, rows = read_csv(out)
    assert len(rows) == 12
    for x in rows:
        assert x["verdict"] == ("FAIL" if x["n"] == "40" else "PASS"), x
        if x["n"] == "40":
            assert float(x["check_result"]) >= delta - 0.1
            assert "check result" in x["message"]
            assert "sweep: FAIL %s N=40 threads=%s width=8" % (
                x["program"], x["threads"]) in r.stderr
    with open(os.path.join(out, "summary.md")) as f:
        assert "Points that did not pass: 6" in f.read()


FAKES = {
    "vantor_sse": "#!/bin/sh\nkill -SEGV $$\n",
    "vantor_split": "#!/bin/sh\necho 'Check Result: 0.0'\n",
    "vantor_blas": "#!/bin/sh\necho 'vantor_blas: a64.matrix: cannot open' >&2\nexit 3\n",
    "vantor_ok": "#!/bin/sh\nprintf 'Check Result: 0.0\\nT= 2.0(ms)\\n'\n",
}


def test_failing_programs_are_marked_and_the_sweep_goes_on(build, cache, tmp_path):
    fake = tmp_path / "fake-build"
    fake.mkdir()
    for name, text in FAKES.items():
        (fake / name).write_text(text)
        (fake / name).chmod(0o755)
    out = str(tmp_path / "out")
    # Inputs come from the cache; a build without vantor_gen can still use it.
    assert run_sweep(build, "--n", "64", "--threads", "1", "--block", "8",
                     "--repeat", "1", "--cache", cache,
                     "--out", str(tmp_path / "real")).returncode == 0
    r = run_sweep(str(fake), "--n", "64", "--threads", "1", "--block", "8", "16",
                  "--repeat", "2", "--cache", cache, "--out", out,
                  "--programs", "vantor_sse", "vantor_split", "vantor_blas",
                  "vantor_missing", "vantor_ok")
    assert r.returncode == 1
    _, rows = read_csv(out)
    got = {(x["program"], x["width"]): (x["verdict"], x["message"]) for x in rows}
    assert len(got) == 10
    expected = {
        "vantor_sse": "run 1: crashed (SIGSEGV)",
        "vantor_split": "run 1: printed no report: the time line",
        "vantor_blas": "run 1: ended with status 3: vantor_blas: a64.matrix: cannot open",
        "vantor_missing": "no such program in",
    }
    for (program, width), (verdict, message) in got.items():
        if program == "vantor_ok":
            assert (verdict, message) == ("PASS", "")
        else:
            assert verdict == "ERROR" and message.startswith(expected[program]), message
    assert "sweep: vantor_missing: no such program in %s" % fake in r.stderr
    assert r.stderr.count("sweep: ERROR") == 8
    assert "vantor_ok" in r.stdout  # the summary still has the one that works
    for name in PLOTS:
        png_size(os.path.join(out, name))


def test_missing_inputs_without_a_generator(tmp_path):
    fake = tmp_path / "fake-build"
    fake.mkdir()
    (fake / "vantor_ok").write_text(FAKES["vantor_ok"])
    (fake / "vantor_ok").chmod(0o755)
    r = run_sweep(str(fake), "--n", "16", "--threads", "1", "--block", "8",
                  "--programs", "vantor_ok", "--cache", str(tmp_path / "none"),
                  "--out", str(tmp_path / "out"))
    assert r.returncode == 1
    assert "vantor_gen is not built" in r.stderr
    _, rows = read_csv(str(tmp_path / "out"))
    assert [x["verdict"] for x in rows] == ["ERROR"]


@pytest.mark.parametrize("args,why", [
    (["--n", "x"], "argument --n: 'x' is not an integer"),
    (["--threads", "1", "two"], "argument --threads: 'two' is not an integer"),
    (["--n", "0"], "0 is not 1 or more"),
    (["--values", "double"], "invalid choice"),
    (["--repeat", "0"], "0 is not 1 or more"),
    (["--shape", "4x4"], "is not ROWSxINNERxCOLS"),
    (["--pin", "99999"], "--pin 99999 is not a usable processor list"),
    (["--bogus"], "unrecognized arguments"),
])
def test_bad_options(build, tmp_path, args, why):
    r = run_sweep(build, *args, "--out", str(tmp_path / "out"))
    assert r.returncode == 2
    assert why in r.stderr


def test_progress_bar_on_a_terminal(build, cache, tmp_path):
    leader, follower = pty.openpty()
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.Popen(
        ["/usr/bin/python3", SWEEP, "--build", build, "--n", "64",
         "--threads", "1", "2", "--block", "16", "--repeat", "1",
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
    assert b"\r" in seen
    assert b"1/2 vantor_blas N=64 threads=1 width=16" in seen
    assert b"2/2 vantor_blas N=64 threads=2 width=16" in seen
    assert b" left" in seen
