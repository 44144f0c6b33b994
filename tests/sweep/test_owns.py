# SPDX-License-Identifier: BSD-3-Clause
"""The sweep owns its runs: a signal ends the running program's whole group
and the sweep with 130, a killed sweep's program dies with it, a point ends
when its program ends whatever its children hold, and one --out is taken by
one sweep at a time."""

import os
import signal
import subprocess
import time

from conftest import SWEEP, stand_in_build, write_program

# A block program whose long runs (N > 0) write their pid (and their
# child's) to pids, then do what the file "mode" says: "hang" sleeps for
# five minutes; "orphan" leaves a child in a session of its own holding
# standard output and reports at once.
PROGRAM = r'''#!/usr/bin/python3
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
if sys.argv[1] == "0":
    print("Check Result: 0.0\nT= 0.1(ms)")
    sys.exit(0)
mode = open(os.path.join(here, "mode")).read().strip()
with open(os.path.join(here, "pids"), "a") as f:
    f.write("%d\n" % os.getpid())
if mode == "hang":
    time.sleep(300)
if mode == "orphan":
    child = subprocess.Popen(["setsid", "sleep", "300"])
    with open(os.path.join(here, "pids"), "a") as f:
        f.write("%d\n" % child.pid)
began = time.monotonic()
time.sleep(0.02)
print("Check Result: 0.0\nT= %.1f(ms)" % ((time.monotonic() - began) * 1000))
'''


def _build(tmp_path, build, mode):
    folder = stand_in_build(tmp_path / "b", build, {})
    write_program(folder, "vantor_sse", PROGRAM)
    with open(os.path.join(folder, "mode"), "w") as f:
        f.write(mode)
    return folder


def _start(folder, out, cache, *extra):
    return subprocess.Popen(
        ["/usr/bin/python3", SWEEP, "--build", folder, "--programs", "vantor_sse",
         "--n", "16", "--threads", "1", "--block", "8", "--repeat", "1",
         "--warmup", "0", "--timeout", "120", "--cache", cache, "--out", out] + list(extra),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def _pids(folder, count, within=60.0):
    """The first `count` pids the program wrote, waiting for them."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(os.path.join(folder, "pids")) as f:
                pids = [int(x) for x in f.read().split()]
            if len(pids) >= count:
                return pids
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise AssertionError("the program did not start")


def _alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def _gone(pids, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if not any(_alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


def _kill(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def test_sigterm_ends_the_running_program_and_exits_130(build, cache, tmp_path):
    folder = _build(tmp_path, build, "hang")
    proc = _start(folder, str(tmp_path / "out"), cache)
    pids = _pids(folder, 1)
    try:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 130, err
        assert "Traceback" not in err and "sweep: interrupted" in err
        assert _gone(pids), "the program outlived the sweep"
    finally:
        _kill(pids)


def test_a_killed_sweeps_program_dies_with_it(build, cache, tmp_path):
    folder = _build(tmp_path, build, "hang")
    proc = _start(folder, str(tmp_path / "out"), cache)
    pids = _pids(folder, 1)
    try:
        proc.kill()
        proc.communicate(timeout=60)
        assert _gone(pids), "the program outlived the sweep's kill -9"
    finally:
        _kill(pids)


def test_a_point_ends_with_its_program_whatever_its_children_hold(build, cache, tmp_path):
    folder = _build(tmp_path, build, "orphan")
    began = time.monotonic()
    proc = _start(folder, str(tmp_path / "out"), cache)
    try:
        out, err = proc.communicate(timeout=100)
        pids = _pids(folder, 2)
        assert proc.returncode == 0, out + err
        # Well before the 120 s --timeout, and nothing left behind.
        assert time.monotonic() - began < 60
        assert _gone(pids), "the program's child outlived the sweep"
    finally:
        proc.kill()
        _kill(_pids(folder, 2, within=1.0) if os.path.exists(
            os.path.join(folder, "pids")) else [])


def test_one_out_is_taken_by_one_sweep_at_a_time(build, cache, tmp_path):
    folder = _build(tmp_path, build, "hang")
    out = str(tmp_path / "out")
    first = _start(folder, out, cache)
    _pids(folder, 1)
    second = None
    try:
        second = _start(folder, out, cache)
        sout, serr = second.communicate(timeout=60)
        assert second.returncode == 2, sout + serr
        lines = serr.strip().splitlines()
        assert len(lines) == 1 and "is in use by another sweep" in lines[0], serr
        assert "--out %s" % out in lines[0] and "process %d" % first.pid in lines[0]
        assert len(_pids(folder, 1)) == 1  # the second ran nothing
    finally:
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=60)
        _kill(_pids(folder, 1))
    # Once the first is gone, --out is free again.
    with open(os.path.join(folder, "mode"), "w") as f:
        f.write("run")
    again = _start(folder, out, cache)
    aout, aerr = again.communicate(timeout=100)
    assert again.returncode == 0, aout + aerr
