# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep --ranks on stand-ins: vantor_scalapack in the same rounds
as vantor_mpi, the ratio per grid, GFLOP/s per node and the nodes' peak, the
strong- and weak-scaling tables with their efficiencies, their plots, and
the options' refusals; the sizes, grids and node counts alone."""

import json
import math
import os
import statistics
import struct

import pytest

from conftest import run_sweep, runs_log, stand_in_build, write_program
from sweeplib import scaling

# A stand-in rank program: the mpirun stand-in exports RANKS; the time of
# its k-th run is cfg["by_ranks"][RANKS][round] with round = k // rounds_per
# (every round runs each rank count once, no warm-up), times cfg["scale"]
# ** log2(N / cfg["n0"]) when given, and it takes at least that long (a time
# longer than the run itself is refused). It logs "<name> RANKS=<R> <args>".
RANKED = r'''#!/usr/bin/python3
import json, math, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, name + ".json")) as f:
    cfg = json.load(f)
ranks = os.environ.get("RANKS", "1")
with open(os.path.join(here, "runs.log"), "a") as f:
    f.write("%s RANKS=%s %s\n" % (name, ranks, " ".join(sys.argv[1:])))
counter = os.path.join(here, name + ".count")
k = int(open(counter).read()) if os.path.exists(counter) else 0
with open(counter, "w") as f:
    f.write(str(k + 1))
times = cfg["by_ranks"][ranks]
ms = times[(k // cfg["rounds_per"]) % len(times)]
if "scale" in cfg:
    ms *= cfg["scale"] ** math.log2(int(sys.argv[1]) / cfg["n0"])
time.sleep(ms / 1000.0)
print("Check Result: 0.0\nT= %.1f(ms)" % ms)
'''

MPIRUN = ('#!/bin/sh\necho "mpirun $*" >> %s/runs.log\n'
          'while [ "$1" != -np ]; do shift; done\n'
          'RANKS=$2; export RANKS; shift 2; exec "$@"\n')


def ranked_build(tmp_path, build, mpi, scalapack=None):
    fake = stand_in_build(tmp_path / "b", build, {"vantor_sse": {"times": [10.0]}})
    write_program(fake, "vantor_mpi", RANKED, mpi)
    if scalapack is not None:
        write_program(fake, "vantor_scalapack", RANKED, scalapack)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_program(bin_dir, "mpirun", MPIRUN % fake)
    return fake, {"PATH": "%s:%s" % (bin_dir, os.environ["PATH"])}


def read_json(out):
    with open(os.path.join(out, "results.json")) as f:
        return json.load(f)


def png_width(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])[0]


def table(text, title):
    """The rows of the markdown table under `## title`, as lists of cells."""
    lines = text.split("## " + title + "\n", 1)[1].split("\n## ", 1)[0].splitlines()
    rows = [line.strip("|").split("|") for line in lines if line.startswith("| ")]
    return [[c.strip() for c in r] for r in rows[1:]]


def gflops(n, ms):
    return 2.0 * n ** 3 / (ms * 1e-3) / 1e9


# ---------------------------------------------------------------- alone


@pytest.mark.parametrize("n,ranks,least,want", [
    (2048, 1, 1, 2048), (2048, 4, 1, 4096), (2048, 2, 1, 2896),
    (2048, 9, 1, 6144), (1000, 8, 2, 2000), (64, 1, 1, 64)])
def test_weak_sizes_grow_with_the_square_root_of_the_ranks(n, ranks, least, want):
    assert scaling.weak_n(n, ranks, least) == want


@pytest.mark.parametrize("ranks,grid", [
    (1, "1x1"), (2, "1x2"), (4, "2x2"), (6, "2x3"), (7, "1x7"), (9, "3x3"),
    (12, "3x4"), (16, "4x4")])
def test_the_squarest_grid_is_vantor_mpis(ranks, grid):
    assert scaling.squarest_grid(ranks) == grid
    assert scaling.grid_of(ranks, None) == grid
    assert scaling.grid_of(ranks, "1x%d" % ranks) == "1x%d" % ranks


def test_nodes_are_one_machine_without_a_hostfile():
    assert scaling.nodes_of(4, None, 1) == 1
    assert scaling.nodes_of(4, "hosts", 1) == 4
    assert scaling.nodes_of(5, "hosts", 2) == 3
    assert scaling.node_workers(2, 4, None, 1) == 8
    assert scaling.node_workers(2, 4, "hosts", 1) == 2
    assert scaling.node_workers(2, 4, "hosts", 8) == 8


# ---------------------------------------------------------------- sweeps


MPI_TIMES = {"1": [40.0, 44.0, 48.0], "2": [25.0, 30.0, 20.0], "4": [20.0, 16.0, 30.0]}
SCALAPACK_TIMES = {"1": [40.0, 40.0, 40.0], "2": [20.0, 40.0, 25.0],
                   "4": [10.0, 32.0, 12.0]}


def test_ranks_run_scalapack_in_the_same_rounds_and_report_per_grid(
        build, cache, tmp_path):
    fake, env = ranked_build(
        tmp_path, build, {"by_ranks": MPI_TIMES, "rounds_per": 3},
        {"by_ranks": SCALAPACK_TIMES, "rounds_per": 3})
    hostfile = tmp_path / "hosts"
    hostfile.write_text("h1 slots=8\nh2 slots=8\nh3 slots=8\nh4 slots=8\n")
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "64", "--threads", "2", "--block", "8",
                  "--repeat", "3", "--warmup", "0", "--programs", "vantor_sse",
                  "--ranks", "1", "2", "4", "--hostfile", str(hostfile),
                  "--cache", cache, "--out", out, env=env)
    assert r.returncode == 0, r.stderr
    log = runs_log(fake)
    # Both programs under mpirun with the same command line, every rank count.
    for program in ("vantor_mpi", "vantor_scalapack"):
        for ranks in ("1", "2", "4"):
            assert log.count("%s RANKS=%s 64 2 8" % (program, ranks)) == 3, log
    doc = read_json(out)
    # In every round, each rank count of both programs ran once.
    for rnd in doc["rounds"]:
        for program in ("vantor_mpi", "vantor_scalapack"):
            for ranks in (1, 2, 4):
                assert rnd["order"].count(
                    "%s N=64 threads=2 width=8 ranks=%d" % (program, ranks)) == 1
    points = {(p["program"], p["ranks"]): p for p in doc["points"]}
    for ranks in ("1", "2", "4"):
        mpi = points[("vantor_mpi", int(ranks))]
        sc = points[("vantor_scalapack", int(ranks))]
        ratios = [m / s for m, s in zip(MPI_TIMES[ranks], SCALAPACK_TIMES[ranks])]
        # The median of the rounds' ratios, not the ratio of the medians.
        assert mpi["vs_scalapack"] == pytest.approx(statistics.median(ratios))
        assert mpi["vs_scalapack_min"] == pytest.approx(min(ratios))
        assert mpi["vs_scalapack_max"] == pytest.approx(max(ratios))
        assert sc["vs_scalapack"] is None
        # One rank a host: as many nodes as ranks, each with 2 workers, whose
        # peak the stand-in vantor_peak gives as 200 GFLOP/s.
        for p, times in ((mpi, MPI_TIMES), (sc, SCALAPACK_TIMES)):
            rate = gflops(64, statistics.median(times[ranks]))
            assert p["gflops"] == pytest.approx(rate, rel=1e-3)
            assert p["grid"] == scaling.squarest_grid(int(ranks))
            assert p["nodes"] == int(ranks)
            assert p["gflops_per_node"] == pytest.approx(rate / int(ranks), rel=1e-3)
            assert p["nodes_peak_gflops"] == pytest.approx(200.0 * int(ranks))
            assert p["pct_of_nodes_peak"] == pytest.approx(
                100 * rate / (200.0 * int(ranks)), rel=1e-3)
            # Strong scaling against 1 rank: (T1 x 2) / (T x 2R).
            t1 = statistics.median(times["1"])
            assert p["strong_efficiency"] == pytest.approx(
                t1 / (statistics.median(times[ranks]) * int(ranks)), rel=1e-3)
        # The library's check is not flagged against one process's bits.
        assert not any("bits differ" in f for f in sc["flags"])
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    rows = table(text, "vantor_mpi against ScaLAPACK (vantor_scalapack)")
    assert [(r[3], r[4]) for r in rows] == [("1", "1x1"), ("2", "1x2"), ("4", "2x2")]
    assert rows[2][7] == "%.3f" % statistics.median(
        [m / s for m, s in zip(MPI_TIMES["4"], SCALAPACK_TIMES["4"])])
    strong = table(text, "Strong scaling")
    assert len(strong) == 6
    assert [(r[3], r[4], r[6]) for r in strong] == [
        (program, ranks, ranks) for program in ("vantor_mpi", "vantor_scalapack")
        for ranks in ("1", "2", "4")]
    assert "Weak scaling" not in text
    assert png_width(os.path.join(out, "scaling-strong.png")) >= 1600
    assert not os.path.exists(os.path.join(out, "scaling-weak.png"))


def test_ranks_per_node_count_the_nodes_and_their_peak(build, cache, tmp_path):
    # 2 ranks a host: R ranks on ceil(R / 2) nodes, the last of an odd count
    # holding one; each node's peak is that of the workers a full node runs
    # (2 threads x min(R, 2) ranks), which the stand-in vantor_peak gives as
    # 100 GFLOP/s a worker. No point runs 4 workers in all: the sweep
    # measures that peak for the nodes alone. mpirun runs as given: the
    # option maps no rank.
    times = {"1": [40.0], "3": [20.0], "4": [16.0]}
    fake, env = ranked_build(tmp_path, build, {"by_ranks": times, "rounds_per": 1})
    hostfile = tmp_path / "hosts"
    hostfile.write_text("h1 slots=2\nh2 slots=2\n")
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "64", "--threads", "2", "--block", "8",
                  "--repeat", "1", "--warmup", "0", "--programs", "vantor_sse",
                  "--ranks", "1", "3", "4", "--hostfile", str(hostfile),
                  "--ranks-per-node", "2", "--mpirun-args", "--map-by ppr:2:node",
                  "--cache", cache, "--out", out, env=env)
    assert r.returncode == 0, r.stderr
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    mpiruns = [line for line in runs_log(fake) if line.startswith("mpirun ") and " -np " in line]
    assert sorted(mpiruns) == [" ".join(
        ["mpirun"] + root + ["--oversubscribe", "--bind-to", "none", "--hostfile",
                             str(hostfile), "--map-by", "ppr:2:node", "-np", str(ranks),
                             os.path.join(fake, "vantor_mpi"), "64", "2", "8"])
        for ranks in (1, 3, 4)]
    doc = read_json(out)
    assert doc["sweep"]["ranks_per_node"] == 2
    points = {p["ranks"]: p for p in doc["points"] if p["program"] == "vantor_mpi"}
    assert sorted(points) == [1, 3, 4]
    want_nodes = {1: 1, 3: 2, 4: 2}
    want_peak = {1: 200.0, 3: 800.0, 4: 800.0}
    for ranks, p in points.items():
        rate = gflops(64, times[str(ranks)][0])
        assert p["gflops"] == pytest.approx(rate, rel=1e-3)
        assert p["nodes"] == want_nodes[ranks]
        assert p["gflops_per_node"] == pytest.approx(rate / want_nodes[ranks], rel=1e-3)
        assert p["nodes_peak_gflops"] == pytest.approx(want_peak[ranks])
        assert p["pct_of_nodes_peak"] == pytest.approx(100 * rate / want_peak[ranks],
                                                       rel=1e-3)
        # The efficiency counts workers, not nodes: (T1 x 2) / (T x 2R).
        assert p["strong_efficiency"] == pytest.approx(
            times["1"][0] / (times[str(ranks)][0] * ranks), rel=1e-3)
    with open(os.path.join(out, "summary.md")) as f:
        strong = table(f.read(), "Strong scaling")
    assert [(r[4], r[6], r[10], r[11]) for r in strong] == [
        (str(ranks), str(want_nodes[ranks]),
         "%.2f" % (gflops(64, times[str(ranks)][0]) / want_nodes[ranks]),
         "%.1f" % (100 * gflops(64, times[str(ranks)][0]) / want_peak[ranks]))
        for ranks in (1, 3, 4)]


def test_weak_scaling_grows_n_with_the_square_root_of_the_ranks(build, cache, tmp_path):
    # 4 ranks at twice N do 8 / 4 times the work of 1 rank: vantor_mpi in
    # twice the time (perfect weak scaling), the library in 2.5 times.
    fake, env = ranked_build(
        tmp_path, build,
        {"by_ranks": {"1": [8.0], "4": [16.0]}, "rounds_per": 2, "n0": 32, "scale": 1.0},
        {"by_ranks": {"1": [8.0], "4": [20.0]}, "rounds_per": 2, "n0": 32, "scale": 1.0})
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "32", "--threads", "1", "--block", "8",
                  "--repeat", "2", "--warmup", "0", "--programs", "vantor_sse",
                  "--ranks", "1", "4", "--weak", "--cache", cache, "--out", out,
                  env=env)
    assert r.returncode == 0, r.stderr
    log = runs_log(fake)
    # 1 rank at N 32, 4 ranks at N 64 only; one process at both sizes.
    assert sorted({line.split()[1:3] == ["RANKS=1", "32"] or
                   line.split()[1:3] == ["RANKS=4", "64"]
                   for line in log if line.startswith("vantor_mpi ")}) == [True]
    assert any(line.startswith("vantor_sse 64 1 8") for line in log)
    assert any(line.startswith("vantor_sse 32 1 8") for line in log)
    doc = read_json(out)
    assert doc["sweep"]["weak"] is True
    points = {(p["program"], p["ranks"]): p for p in doc["points"] if p["ranks"]}
    assert sorted(points) == [("vantor_mpi", 1), ("vantor_mpi", 4),
                              ("vantor_scalapack", 1), ("vantor_scalapack", 4)]
    for program, t4 in (("vantor_mpi", 16.0), ("vantor_scalapack", 20.0)):
        one, four = points[(program, 1)], points[(program, 4)]
        assert four["n"] == 64 and one["n"] == 32
        assert four["weak_base_n"] == 32
        want = (gflops(64, t4) / 4) / gflops(32, 8.0)
        assert four["weak_efficiency"] == pytest.approx(want, rel=1e-3)
        assert one["weak_efficiency"] == pytest.approx(1.0)
    assert points[("vantor_mpi", 4)]["weak_efficiency"] == pytest.approx(
        1.0, rel=1e-3)
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    weak = table(text, "Weak scaling")
    assert [(r[0], r[3], r[4], r[7]) for r in weak] == [
        ("32", "vantor_mpi", "1", "32"), ("32", "vantor_mpi", "4", "64"),
        ("32", "vantor_scalapack", "1", "32"), ("32", "vantor_scalapack", "4", "64")]
    assert weak[3][12] == "%.3f" % ((gflops(64, 20.0) / 4) / gflops(32, 8.0))
    # No fixed N holds two rank counts: no strong table.
    assert "## Strong scaling" not in text
    assert png_width(os.path.join(out, "scaling-weak.png")) >= 1600
    assert math.isclose(doc["sweep"]["n"][1], 64)


def test_without_scalapack_vantor_mpi_runs_alone(build, cache, tmp_path):
    fake, env = ranked_build(tmp_path, build, {"by_ranks": {"2": [5.0]},
                                               "rounds_per": 1})
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--n", "16", "--threads", "1", "--block", "8", "--repeat", "1",
                  "--warmup", "0", "--programs", "vantor_sse", "--ranks", "2",
                  "--cache", cache, "--out", out, env=env)
    assert r.returncode == 0, r.stderr
    assert "vantor_scalapack is not in %s" % fake in r.stderr
    programs = {p["program"] for p in read_json(out)["points"]}
    assert programs == {"vantor_sse", "vantor_mpi"}
    with open(os.path.join(out, "summary.md")) as f:
        assert "against ScaLAPACK" not in f.read()


@pytest.mark.parametrize("args,why", [
    (["--weak"], "--weak needs --ranks"),
    (["--ranks", "2", "--ranks-per-node", "2"], "--ranks-per-node needs --hostfile"),
    (["--ranks", "2", "--hostfile", "h", "--ranks-per-node", "0"], "0 is not 1 or more"),
])
def test_bad_rank_options(build, tmp_path, args, why):
    r = run_sweep(build, *args, "--out", str(tmp_path / "out"))
    assert r.returncode == 2
    assert why in r.stderr and "Traceback" not in r.stderr
