# SPDX-License-Identifier: BSD-3-Clause
"""What a person sees: on a terminal a short verdict whose last line agrees
with the exit status, never a ratio built on times below the resolution; on
a pipe a line per finished round; a line while the ceilings are measured."""

import json
import os
import pty
import re
import subprocess

from conftest import PROGRAMS, SWEEP, stand_in_build


def _on_terminal(args, timeout=900):
    """Runs the sweep with standard output and error on a terminal; its
    status and everything the terminal showed, as text."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(["/usr/bin/python3", SWEEP] + args, stdin=subprocess.DEVNULL,
                            stdout=follower, stderr=follower,
                            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    os.close(follower)
    seen = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    return proc.wait(timeout=timeout), seen.decode(errors="replace")


def _verdict(text):
    """The lines after the progress bar: the verdict (and any lines the
    sweep printed before it, each named)."""
    text = text.replace("\r\n", "\n")
    last_bar = text.rfind("\r\033[K")
    return [x for x in text[last_bar + 4:].split("\n") if x.strip()]


def test_the_default_grid_gives_a_short_verdict_with_no_quantised_ratio(build, tmp_path):
    # The default N, threads and programs; two widths and two rounds keep the
    # test short (the default's four widths and five rounds take minutes).
    status, text = _on_terminal(["--build", build, "--block", "64", "128", "--repeat", "2",
                                 "--warmup", "0", "--cache", str(tmp_path / "c"),
                                 "--out", str(tmp_path / "out")])
    lines = _verdict(text)
    assert status == 0, text
    assert len(lines) <= 20, "\n".join(lines)
    assert "measuring the peak and the memory ceilings" in text
    assert lines[-1].startswith("sweep: passed: ") and "0 SLOWER, 0 FAIL, 0 ERROR" in lines[-1]
    assert "summary: %s" % os.path.join(str(tmp_path / "out"), "summary.md") in lines
    assert "# Sweep summary" not in text  # the file's path, not the file
    # Every default program's best point, none below the resolution, each
    # with its ratio to the baseline as a figure.
    for name in PROGRAMS:
        row = [x for x in lines if x.strip().startswith(name + " ")]
        assert row, (name, lines)
        if name != "vantor_blas":
            assert re.search(r"[0-9] x the speed of vantor_blas", row[0]), row
    assert not any("below the resolution" in x or "not shown" in x for x in lines), lines


def test_below_the_resolution_no_ratio_is_shown_and_a_pipe_gets_round_lines(
        build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {"times": [2.0, 2.1]},
                                                  "vantor_blas": {"times": [1.0, 1.1]}})
    out = str(tmp_path / "out")
    args = ["--build", fake, "--n", "16", "--threads", "1", "--block", "8",
            "--repeat", "3", "--warmup", "0", "--cache", cache, "--out", out]
    status, text = _on_terminal(args)
    lines = _verdict(text)
    assert status == 0, text
    sse = [x for x in lines if x.strip().startswith("vantor_sse ")]
    assert sse and "not shown: a time below the resolution" in sse[0]
    assert not re.search(r"[0-9] x the speed", "\n".join(lines))
    assert any("2 points below the resolution" in x for x in lines)
    with open(os.path.join(out, "summary.md")) as f:
        summary = f.read()
    assert "## Points below the resolution: 2" in summary
    assert "(below the resolution)" in summary
    # Every measured table carries the day, the machine and the commit.
    stamp = [x for x in summary.splitlines() if x.startswith("*Measured on ")]
    assert len(stamp) == summary.count("\n|---|")
    assert stamp[0].endswith("(avx2), commit aaaaaaaaaaaa.*"), stamp
    # On a pipe: one line per finished round, no progress bar.
    r = subprocess.run(["/usr/bin/python3", SWEEP] + args[:-1] + [out + "2"],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "\r" not in r.stderr
    rounds = [x for x in r.stderr.splitlines() if x.startswith("sweep: round ")]
    assert [x.split(" done")[0] for x in rounds] == [
        "sweep: round %d of 3" % k for k in (1, 2, 3)]
    assert r.stdout.strip().splitlines()[-1].startswith("sweep: passed: 2 points")


def test_the_last_line_agrees_with_the_status(build, cache, tmp_path):
    # vantor_blas's empty runs take longer than its point (a noisy gauge).
    fake = stand_in_build(tmp_path / "b", build, {
        "vantor_sse": {"times": [20.0], "checks": ["0.0", "3.0"]},
        "vantor_blas": {"times": [20.0], "startup": 50.0}})
    out = str(tmp_path / "out")
    r = subprocess.run(["/usr/bin/python3", SWEEP, "--build", fake, "--n", "16",
                        "--threads", "1", "--block", "8", "--repeat", "2", "--warmup", "0",
                        "--cache", cache, "--out", out],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 1
    assert r.stdout.strip().splitlines()[-1] == \
        "sweep: FAILED: 2 points: 1 passed, 0 SLOWER, 1 FAIL, 0 ERROR"
    # The start-up gauge: an empty run in every measured round, their
    # median, never above the point's own time.
    with open(os.path.join(out, "results.json")) as f:
        doc = json.load(f)
    assert doc["startup_runs_ms"] == {"vantor_sse/1": [0.1, 0.1],
                                      "vantor_blas/1": [50.0, 50.0]}
    blas = next(p for p in doc["points"] if p["program"] == "vantor_blas")
    assert blas["startup_ms"] == blas["time_median_ms"] == 20.0 and blas["startup_flag"]
