# SPDX-License-Identifier: BSD-3-Clause
"""A sweep that cannot hurt the machine or lose work: process groups ended
on a timeout, vantor_gen stopped so that it can clean up, capped output,
every option checked before the first run, a failed write, and the flags
of values that cannot be right."""

import json
import os
import time

import pytest

from conftest import PEAK, run_sweep, runs_log, stand_in_build, write_program

ONE = ["--n", "16", "--threads", "1", "--block", "8", "--warmup", "0", "--repeat", "1"]
# Answers the sweep's start-up probe on 0 x 0 inputs like a block program.
PROBE = "#!/bin/sh\n[ \"$1\" = 0 ] && printf 'Check Result: 0.0\\nT= 0.1(ms)\\n' && exit 0\n"
REPORT = "printf 'Check Result: 0.0\\nT= 5.0(ms)\\n'\n"


def _read_json(out):
    with open(os.path.join(out, "results.json")) as f:
        return json.load(f)


def _gone(pid, within=5.0):
    """True when the process has ended (or is a zombie) within `within` s."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.parametrize("body,message", [
    # Started through a script that waits on its child: the timeout ends both.
    ("sleep 300 &\necho $! > {dir}/child.pid\nwait\n", "no report within 2 s"),
    # A report, and a child left behind holding nothing: ended with the run.
    ("sleep 300 >/dev/null 2>&1 &\necho $! > {dir}/child.pid\n" + REPORT, None),
    # Output beyond the cap: the point is ERROR, the sweep reads no more.
    ("head -c 3000000 /dev/zero | tr '\\0' x\n" + REPORT,
     "printed more than 1048576 bytes on one output"),
])
def test_runs_end_with_their_whole_process_group(build, cache, tmp_path, body, message):
    fake = stand_in_build(tmp_path / "b", build, {})
    write_program(fake, "vantor_sse", PROBE + body.format(dir=fake))
    out = str(tmp_path / "out")
    r = run_sweep(fake, *ONE, "--programs", "vantor_sse", "--timeout", "2",
                  "--cache", cache, "--out", out)
    point = _read_json(out)["points"][0]
    if message is None:
        assert r.returncode == 0 and point["verdict"] == "PASS", r.stderr
    else:
        assert r.returncode == 1 and point["verdict"] == "ERROR"
        assert message in point["message"], point["message"]
    if os.path.exists(os.path.join(fake, "child.pid")):
        with open(os.path.join(fake, "child.pid")) as f:
            assert _gone(int(f.read())), "the program's child outlived the run"


def test_a_timed_out_vantor_gen_is_stopped_so_that_it_cleans_up(build, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {}})
    os.remove(os.path.join(fake, "vantor_gen"))
    mark = tmp_path / "cleaned"
    write_program(fake, "vantor_gen", "#!/bin/sh\ntrap 'touch %s; exit 1' TERM\n"
                  "sleep 60 &\nwait\n" % mark)
    began = time.monotonic()
    r = run_sweep(fake, "--n", "16", "--timeout", "1", "--cache", str(tmp_path / "c"),
                  "--out", str(tmp_path / "out"))
    assert time.monotonic() - began < 30
    assert r.returncode == 2 and "did not finish within 1 s" in r.stderr
    assert mark.exists(), "vantor_gen got no SIGTERM to clean up on"


@pytest.mark.parametrize("args,why", [
    (["--baseline", "{tmp}/none"], "--baseline {tmp}/none: "),
    (["--dpi", "100000"], "--dpi 100000 makes plots of"),
    (["--out", "/sys/kernel"], "--out /sys/kernel is not writable"),
    (["--hostfile", "{tmp}/none", "--ranks", "2"], "--hostfile {tmp}/none: "),
    (["--baseline-build", "{tmp}/none"], "--baseline-build {tmp}/none is not a folder"),
    (["--workers", "4"], "--workers needs --ranks"),
    (["--mpirun-args", "'open"], "--mpirun-args needs --ranks"),
])
def test_every_option_is_checked_before_the_first_run(build, cache, tmp_path, args, why):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {}})
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    if "--out" not in args:
        args += ["--out", str(tmp_path / "out")]
    r = run_sweep(fake, *ONE, "--cache", cache, *args)
    assert r.returncode == 2, r.stderr
    assert why.replace("{tmp}", str(tmp_path)) in r.stderr and "Traceback" not in r.stderr
    assert runs_log(fake) == []  # not even the start-up probe ran


def test_repeated_values_run_once(build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {}})
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "16", "--threads", "1", "1", "--block", "8", "8",
                  "--repeat", "1", "--warmup", "0", "--programs", "vantor_sse",
                  "vantor_sse", "--cache", cache, "--out", out)
    assert r.returncode == 0, r.stderr
    assert len(_read_json(out)["points"]) == 1
    assert len([x for x in runs_log(fake) if x.split()[1] != "0"]) == 1


# Makes results.json's temporary a folder in its third run, so that the
# write after the third round fails.
SPOILER = r'''#!/usr/bin/python3
import os, sys
if sys.argv[1] == "0":
    print("Check Result: 0.0\nT= 0.1(ms)")
    sys.exit(0)
here = os.path.dirname(os.path.abspath(__file__))
counter = os.path.join(here, "count")
k = int(open(counter).read()) if os.path.exists(counter) else 0
open(counter, "w").write(str(k + 1))
if k == 2:
    os.mkdir(os.path.join(%r, "results.json.tmp.%%d" %% os.getppid()))
print("Check Result: 0.0\nT= 10.0(ms)")
'''


def test_a_failed_write_is_one_line_and_keeps_the_rounds_before(build, cache, tmp_path):
    out = str(tmp_path / "out")
    fake = stand_in_build(tmp_path / "b", build, {})
    write_program(fake, "vantor_sse", SPOILER % out)
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8", "--warmup", "0",
                  "--repeat", "4", "--programs", "vantor_sse", "--cache", cache,
                  "--out", out)
    assert r.returncode == 3, r.stderr
    # Besides the lines of the steps and rounds before it, one line.
    lines = [x for x in r.stderr.strip().splitlines()
             if not x.startswith(("sweep: measuring ", "sweep: round "))]
    assert len(lines) == 1 and "sweep: cannot write " in lines[0], r.stderr
    assert "the rounds written before are kept in %s" % out in lines[0]
    point = _read_json(out)["points"][0]
    assert sorted(point["round_times_ms"]) == ["1", "2"]
    left = [x for x in os.listdir(out) if ".tmp." in x and
            not os.path.isdir(os.path.join(out, x))]
    assert left == []


LOW_PEAK = PEAK.replace("50.00", "0.01").replace("100.00", "0.02").replace(
    "$(( $1 * 50 )).00", "0.03").replace("$(( $1 * 100 )).00", "0.04")


def test_impossible_values_are_flagged(build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {
        "vantor_sse": {"by_threads": {"1": [0.3], "2": [0.1]}}}, peak=False)
    write_program(fake, "vantor_peak", LOW_PEAK.replace(
        "#!/bin/sh\n", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status >> %s/peak.log\n"
        % fake))
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "1", "2", "--block", "8",
                  "--repeat", "1", "--warmup", "0", "--pin", "0", "--programs",
                  "vantor_sse", "--cache", cache, "--out", out)
    assert r.returncode == 0, r.stderr
    points = {p["threads"]: p for p in _read_json(out)["points"]}
    two = points[2]
    assert two["speedup"] == pytest.approx(3.0) and two["schedule_bound"] == 2.0
    assert "speedup 3.00 above the schedule bound 2.00" in two["flags"]
    assert "2 workers on 1 processors of its mask" in two["flags"]
    assert any("of the highest rate vantor_peak measured" in f for f in two["flags"])
    assert not any("workers" in f for f in points[1]["flags"])
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    assert "## Flagged points: 2" in text
    assert "speedup 3.00 above the schedule bound 2.00" in text
    # vantor_peak ran under the points' --pin.
    with open(os.path.join(fake, "peak.log")) as f:
        assert set(f.read().split()) == {"Cpus_allowed_list:", "0"}


def test_ranks_take_a_hostfile_mpirun_options_and_shared_workers(build, cache, tmp_path):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {}, "vantor_mpi": {}})
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_program(bin_dir, "mpirun", '#!/bin/sh\necho "mpirun $*" >> %s/runs.log\n'
                  'while [ "$1" != -np ]; do shift; done; shift 2; exec "$@"\n' % fake)
    hosts = tmp_path / "hosts"
    hosts.write_text("# two hosts\nnode1 slots=2\nnode2 slots=2\nnode1\n")
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "4", "--block", "8", "--repeat", "1",
                  "--warmup", "0", "--ranks", "1", "2", "4", "--workers", "4",
                  "--hostfile", str(hosts), "--mpirun-args", "--mca btl tcp,self",
                  "--programs", "vantor_sse", "--cache", cache, "--out", out,
                  env={"PATH": "%s:%s" % (bin_dir, os.environ["PATH"]),
                       "VANTOR_GRID": "2x2"})
    assert r.returncode == 0, r.stderr
    log = "\n".join(runs_log(fake))
    for ranks, threads in ((1, 4), (2, 2), (4, 1)):
        assert "--hostfile %s --mca btl tcp,self -np %d %s/vantor_mpi 16 %d 8" % (
            hosts, ranks, fake, threads) in log
    doc = _read_json(out)
    assert doc["sweep"]["hosts"] == ["node1", "node2"] and doc["sweep"]["grid"] == "2x2"
    assert doc["provenance"]["env"]["VANTOR_GRID"] == "2x2"
    mpi = sorted((p["ranks"], p["threads"]) for p in doc["points"]
                 if p["program"] == "vantor_mpi")
    assert mpi == [(1, 4), (2, 2), (4, 1)]
    # Each rank count against one process with as many workers in all.
    assert all(p["one_process"] == "vantor_sse" and p["vs_one_process"] == 1.0
               for p in doc["points"] if p["program"] == "vantor_mpi")
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    assert "## vantor_mpi against one process" in text
    assert "| 16 | 8 | 2 | 2 | 10.0 | vantor_sse 4 threads | 1.000 |" in text


def test_mpi_bench_is_a_mode_of_the_sweep():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "bench", "mpi_bench.py")
    found = importlib.util.spec_from_file_location("mpi_bench", path)
    bench = importlib.util.module_from_spec(found)
    found.loader.exec_module(bench)

    class Args:
        build, n, block, threads, ranks, rounds = "b", 4096, 128, 8, [1, 2, 4], 5
        cores, dir, out, baseline = "3-10", None, None, "vantor_micro"
    cmd = bench.sweep_command(Args, "sweep")
    assert cmd[1:] == ["sweep", "--build", "b", "--programs", "vantor_micro",
                       "--n", "4096", "--block", "128", "--threads", "8",
                       "--ranks", "1", "2", "4", "--workers", "8", "--repeat", "5",
                       "--warmup", "0", "--values", "float", "--pin", "3-10"]
