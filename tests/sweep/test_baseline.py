# SPDX-License-Identifier: BSD-3-Clause
"""What ran: the path each program's kernel took, asked of the program; the
OpenBLAS kernel of the baseline and whether the environment forced it, said
first in the summary; --blas-own-kernel, which runs the baseline with the
forcing variables unset; and the titles that name them."""

import json
import os

import pytest

from conftest import run_sweep, stand_in_build, write_program
from sweeplib import machine, plots, runner, summary


def read_json_file(path):
    with open(path) as f:
        return json.load(f)


# A program with a path table: runs (on 0 x 0 inputs) when VANTOR_ISA is
# unset or names one of its paths this machine "runs" ($PATHS), and refuses
# any other name with one line and status 2, as vantor_micro does.
CHOOSER = r'''#!/bin/sh
if [ -n "$VANTOR_ISA" ]; then
  case " %s " in
    *" $VANTOR_ISA "*) ;;
    *) echo "chooser: VANTOR_ISA is $VANTOR_ISA" >&2; exit 2 ;;
  esac
fi
echo "Check Result: 0.0"
echo "T= 0.0(ms)"
'''
# A program with one path, which never reads VANTOR_ISA.
FIXED = "#!/bin/sh\necho 'Check Result: 0.0'\necho 'T= 0.0(ms)'\n"
NAMES = ["avx512", "avx2", "sse2"]


@pytest.mark.parametrize("program,names,env,expected", [
    (FIXED, NAMES, {}, None),
    (CHOOSER % "sse2 avx2", NAMES, {}, {"path": "avx2", "how": "default"}),
    (CHOOSER % "sse2 avx2 avx512", NAMES, {}, {"path": "avx512", "how": "default"}),
    # Any name vantor_peak reports, not a fixed list.
    (CHOOSER % "sse2 neon9", ["neon9", "sse2"], {}, {"path": "neon9", "how": "default"}),
    (CHOOSER % "sse2 avx2", NAMES, {"VANTOR_ISA": "sse2"},
     {"path": "sse2", "how": "VANTOR_ISA"}),
    (CHOOSER % "sse2 avx2", NAMES, {"VANTOR_ISA": ""}, {"path": "avx2", "how": "default"}),
    (CHOOSER % "rvv", NAMES, {}, {"path": None, "how": "unknown"}),
])
def test_the_kernel_path_is_asked_of_the_program(tmp_path, program, names, env, expected):
    path = write_program(tmp_path, "prog", program)
    base = {k: v for k, v in os.environ.items() if k != "VANTOR_ISA"}
    assert runner.kernel_path(path, names, 8, str(tmp_path), 30,
                              dict(base, **env)) == expected


def test_the_multiply_then_add_kinds_widest_first():
    peak = {"lines": [{"isa": k, "threads": t, "gflops": 1.0}
                      for t in (1, 2) for k in ("sse2", "avx2", "avx2-fma",
                                                "avx512", "avx512-fma")]}
    assert runner.multiply_then_add_kinds(peak) == ["avx512", "avx2", "sse2"]
    assert runner.multiply_then_add_kinds(None) == []


def _doc(**blas):
    return {"kernel_paths": {"vantor_micro": {"path": "avx2", "how": "default"},
                             "vantor_blas": dict({"path": "OpenBLAS X"}, **blas)}}


@pytest.mark.parametrize("blas,first", [
    ({"corename": "Haswell", "own_corename": "Cooperlake",
      "forced_by": ["OPENBLAS_CORETYPE=Haswell", "OPENBLAS_L2_SIZE=512"]},
     "**vantor_blas ran OpenBLAS's Haswell kernel, not Cooperlake, the one "
     "OpenBLAS picks for this processor: the environment forces it "
     "(OPENBLAS_CORETYPE=Haswell, OPENBLAS_L2_SIZE=512).**"),
    ({"corename": "Cooperlake", "own_corename": "Cooperlake",
      "forced_by": ["OPENBLAS_L2_SIZE=512"]},
     "vantor_blas ran OpenBLAS's Cooperlake kernel, the one OpenBLAS picks for "
     "this processor; the environment sets OPENBLAS_L2_SIZE=512"),
    ({"corename": "Cooperlake", "own_corename": "Cooperlake", "forced_by": []},
     "vantor_blas ran OpenBLAS's Cooperlake kernel, its own choice for this processor."),
])
def test_the_summary_says_first_which_openblas_kernel_ran(tmp_path, blas, first):
    lines = summary.baseline_lines(_doc(**blas))
    assert len(lines) == 1 and lines[0].startswith(first)
    assert ("--blas-own-kernel" in lines[0]) == bool(blas["forced_by"])
    # Neither a baseline that loads no OpenBLAS nor a sweep that asked none.
    assert summary.baseline_lines({"kernel_paths": {"vantor_micro": {"path": "avx2"}}}) == []
    assert summary.baseline_lines({}) == []


def test_an_ab_sweep_names_the_old_builds_baseline_too():
    doc = _doc(corename="Haswell", own_corename="Haswell", forced_by=[])
    doc["kernel_paths"]["vantor_blas/old"] = dict(
        doc["kernel_paths"]["vantor_blas"], corename="Zen")
    lines = summary.baseline_lines(doc)
    assert [x.split(" ran ")[0] for x in lines] == ["vantor_blas", "vantor_blas (old)"]
    assert "Zen" in lines[1]


@pytest.mark.parametrize("doc,text", [
    (_doc(corename="Haswell", forced_by=["OPENBLAS_CORETYPE=Haswell"]),
     "vantor_micro avx2, vantor_blas OpenBLAS X (forced)"),
    (_doc(corename="Cooperlake", forced_by=[]), "vantor_micro avx2, vantor_blas OpenBLAS X"),
    ({"kernel_paths": {"vantor_micro": {"path": "sse2", "how": "VANTOR_ISA"},
                       "vantor_micro/old": {"path": "avx2", "how": "default"}}},
     "vantor_micro sse2 (VANTOR_ISA)"),
    # A sweep that recorded no paths says what it knows, not a guess.
    ({"provenance": {"env": {"VANTOR_ISA": "sse2"}}}, "sse2 (VANTOR_ISA)"),
    ({"peak": {"isa_by_threads": {"1": "avx2-fma"}}}, "?"),
])
def test_titles_name_the_path_each_program_ran(doc, text):
    assert plots.kernel_path(doc) == text
    assert "; kernel paths %s; " % text in plots.title_line(doc)


def test_the_openblas_kernel_is_asked_in_the_baselines_environment(build):
    blas = os.path.join(build, "vantor_blas")
    base = {k: v for k, v in os.environ.items() if k not in machine.BLAS_FORCING}
    own = machine.blas_kernel(blas, base)
    assert own["corename"] and own["forced_by"] == []
    assert own["own_corename"] == own["corename"]
    forced = machine.blas_kernel(blas, dict(base, OPENBLAS_CORETYPE="Sandybridge"))
    assert forced["forced_by"] == ["OPENBLAS_CORETYPE=Sandybridge"]
    assert forced["own_corename"] == own["corename"]
    # A library built for several processors runs the one it was told to.
    if "DYNAMIC_ARCH" in (machine.openblas(blas, base) or {}).get("config", ""):
        assert forced["corename"] == "Sandybridge"
    assert machine.blas_environment(False) is None
    stripped = machine.blas_environment(True)
    assert not set(machine.BLAS_FORCING) & set(stripped)
    assert machine.blas_kernel(os.path.join(build, "vantor_sse"), base) is None


# The environment each stand-in saw, appended to env.log.
LOGGER = r'''#!/bin/sh
here=$(dirname "$0")
echo "$(basename "$0") ${OPENBLAS_CORETYPE:--} ${OPENBLAS_L2_SIZE:--}" >> "$here/env.log"
exec "$here/$(basename "$0").real" "$@"
'''


@pytest.mark.parametrize("own", [False, True])
def test_blas_own_kernel_unsets_the_forcing_for_the_baseline_only(
        build, cache, tmp_path, own):
    fake = stand_in_build(tmp_path / "b", build, {
        "vantor_sse": {"times": [10.0]}, "vantor_blas": {"times": [10.0]}})
    for name in ("vantor_sse", "vantor_blas"):
        os.rename(os.path.join(fake, name), os.path.join(fake, name + ".real"))
        write_program(fake, name, LOGGER)
        os.rename(os.path.join(fake, name + ".json"),
                  os.path.join(fake, name + ".real.json"))
    out = str(tmp_path / "out")
    r = run_sweep(fake, "--programs", "vantor_sse", "vantor_blas", "--n", "16",
                  "--threads", "1", "--block", "8", "--repeat", "1",
                  "--cache", cache, "--out", out, *(["--blas-own-kernel"] if own else []),
                  env={"OPENBLAS_CORETYPE": "Haswell", "OPENBLAS_L2_SIZE": "512"})
    assert r.returncode == 0, r.stderr
    with open(os.path.join(fake, "env.log")) as f:
        seen = {tuple(line.split()) for line in f}
    blas = ("-", "-") if own else ("Haswell", "512")
    assert seen == {("vantor_sse", "Haswell", "512"), ("vantor_blas",) + blas}
    doc = read_json_file(os.path.join(out, "results.json"))
    env = doc["provenance"]["env"]
    assert (env["OPENBLAS_CORETYPE"], env["OPENBLAS_L2_SIZE"]) == \
        ((None, None) if own else ("Haswell", "512"))
    assert json.dumps(doc["sweep"]["command"]).count("--blas-own-kernel") == int(own)


def test_a_real_sweep_records_what_each_program_ran(build, cache, tmp_path):
    out = str(tmp_path / "out")
    programs = ["vantor_sse", "vantor_blas"] + (
        ["vantor_micro"] if os.access(os.path.join(build, "vantor_micro"), os.X_OK) else [])
    # N 384: vantor_blas's time well above 0.0 (a T= 0.0 is an ERROR).
    r = run_sweep(build, "--programs", *programs, "--n", "384", "--threads", "1",
                  "--block", "16", "--repeat", "1", "--cache", cache, "--out", out,
                  env={"OPENBLAS_CORETYPE": "Haswell", "OPENBLAS_L2_SIZE": "512"})
    assert r.returncode == 0, r.stderr
    doc = read_json_file(os.path.join(out, "results.json"))
    paths = doc["kernel_paths"]
    assert "vantor_sse" not in paths  # one path: it ignores VANTOR_ISA
    blas = paths["vantor_blas"]
    assert blas["forced_by"] == ["OPENBLAS_CORETYPE=Haswell", "OPENBLAS_L2_SIZE=512"]
    for p in doc["points"]:
        if p["program"] == "vantor_blas":
            assert p["blas_kernel"] == blas["corename"]
            assert p["blas_forced_by"] == blas["forced_by"]
        if p["program"] == "vantor_micro":
            names = runner.multiply_then_add_kinds(doc["peak"])
            assert p["kernel_path"] == paths["vantor_micro"]["path"] in names
    with open(os.path.join(out, "summary.md")) as f:
        text = f.read()
    first = text.split("\n\n")[2]
    assert first.startswith("**vantor_blas ran OpenBLAS's %s kernel" % blas["corename"]) \
        if blas["corename"] != blas["own_corename"] else \
        first.startswith("vantor_blas ran OpenBLAS's")


@pytest.mark.parametrize("n,median_ms,peak,flagged", [
    # 0.1 ms of 256^3 is 335.54 GFLOP/s, 124 % of 270.82; but the report's
    # 0.1 stands for up to 0.15 ms, 223.7 GFLOP/s: not above the peak.
    (256, 0.1, 270.82, False),
    # Even at 0.15 ms it is above a peak of 200.
    (256, 0.1, 200.0, True),
    # A time well above the report's step: 343.6 GFLOP/s is above 270.82.
    (2048, 50.0, 270.82, True),
    (2048, 70.0, 270.82, False),
])
def test_a_rate_above_the_peak_is_flagged_beyond_the_reports_step(
        n, median_ms, peak, flagged):
    from sweeplib import judge, records, stats
    p = records.Point(program="vantor_blas", path="x", n=n, rows=n, inner=n, cols=n,
                      values="int", seed=1, threads=1, width=64,
                      time_median_ms=median_ms, peak_gflops=peak)
    p.gflops = stats.gflops(n, n, n, median_ms)
    p.pct_of_peak = 100.0 * p.gflops / peak
    judge._flag_values(None, p)
    assert any("of the highest rate vantor_peak measured" in f for f in p.flags) == flagged


STREAM_512 = """\
cache level=1 type=Data size=49152 shared_cpus=0
cache level=2 type=Unified size=1048576 shared_cpus=0
cache level=3 type=Unified size=33554432 shared_cpus=0-14
read level=L1 threads=1 bytes=36864 isa=avx512 375.53 GB/s
readwrite level=L1 threads=1 bytes=36864 isa=avx512 426.71 GB/s
read level=L2 threads=1 bytes=786432 isa=avx512 167.95 GB/s
readwrite level=L2 threads=1 bytes=786432 isa=avx512 370.17 GB/s
read level=L3 threads=1 bytes=25165824 isa=avx512 66.83 GB/s
readwrite level=L3 threads=1 bytes=25165824 isa=avx512 104.33 GB/s
read level=memory threads=1 bytes=536870912 isa=avx512 37.98 GB/s
readwrite level=memory threads=1 bytes=536870912 isa=avx512 48.88 GB/s
triad level=memory threads=1 bytes=536870912 isa=plain 31.72 GB/s
"""
PEAK_512 = {"lines": [{"isa": k, "threads": 1, "gflops": g} for k, g in (
    ("sse2", 70.0), ("avx2", 140.0), ("avx2-fma", 142.0), ("avx512", 275.0),
    ("avx512-fma", 280.0))]}


@pytest.mark.parametrize("path,ceiling", [
    ("avx512", 275.0), ("avx2", 140.0), ("sse2", 70.0),
    # A path vantor_peak has no line of: the model's instruction set.
    ("neon9", 140.0), (None, 140.0)])
def test_the_compute_ceiling_is_the_peak_of_the_path_the_program_ran(path, ceiling):
    from sweeplib import roofline
    ceilings = roofline.parse(STREAM_512)
    assert {x["isa"] for x in ceilings["lines"]} == {"avx512", "plain"}
    point = {"program": "vantor_micro", "n": 2048, "rows": 2048, "inner": 2048,
             "cols": 2048, "threads": 1, "width": 256, "ranks": None,
             "gflops": 100.0, "kernel_path": path}
    placed = roofline.place(point, ceilings, PEAK_512)
    assert placed["compute_gflops"] == ceiling
