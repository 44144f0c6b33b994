# SPDX-License-Identifier: BSD-3-Clause
"""Shared by the runner's tests: the build under test, stand-in builds made
of small scripts, and a way to run the runner on either."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SWEEP = os.path.join(ROOT, "scripts", "sweep")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.dont_write_bytecode = True

BUILD_DIR = os.environ.get("VANTOR_BUILD_DIR", os.path.join(ROOT, "build", "release"))
# The sweep's default programs: vantor_micro joins them where it is built.
PROGRAMS = ("vantor_sse", "vantor_split", "vantor_blas") + (
    ("vantor_micro",) if os.access(os.path.join(BUILD_DIR, "vantor_micro"), os.X_OK) else ())

# A stand-in block program: logs its command line to runs.log, prints the
# check results and times its <name>.json lists (one per run with N > 0, the
# last repeated; the times of "by_threads"[T] when there are), taking at
# least that long (a time longer than the run itself is refused), or sleeps
# and reports the time it slept; on 0 x 0 inputs it reports "startup" ms.
STAND_IN = r'''#!/usr/bin/python3
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
with open(os.path.join(here, name + ".json")) as f:
    cfg = json.load(f)
with open(os.path.join(here, "runs.log"), "a") as f:
    f.write("%s %s\n" % (name, " ".join(sys.argv[1:])))
if sys.argv[1] == "0":
    print("Check Result: 0.0\nT= %.1f(ms)" % cfg.get("startup", 0.1))
    sys.exit(0)
counter = os.path.join(here, name + ".count")
k = int(open(counter).read()) if os.path.exists(counter) else 0
with open(counter, "w") as f:
    f.write(str(k + 1))
checks = cfg.get("checks", ["0.0"])
if "sleep" in cfg:
    began = time.monotonic()
    time.sleep(cfg["sleep"])
    ms = (time.monotonic() - began) * 1000
else:
    times = cfg.get("by_threads", {}).get(sys.argv[2]) or cfg.get("times", [10.0])
    ms = times[k % len(times)]
    if ms < 1e4:
        time.sleep(ms / 1000.0)
print("Check Result: %s\nT= %.1f(ms)" % (checks[min(k, len(checks) - 1)], ms))
'''

PEAK = r'''#!/bin/sh
echo "sse2 threads=1 50.00 GFLOP/s"
echo "avx2 threads=1 100.00 GFLOP/s"
if [ "$1" != 1 ]; then
  echo "sse2 threads=$1 $(( $1 * 50 )).00 GFLOP/s"
  echo "avx2 threads=$1 $(( $1 * 100 )).00 GFLOP/s"
fi
'''

BUILD_INFO = {
    "schema": 1, "project_version": "0.6.0", "build_type": "Release",
    "generator": "Unix Makefiles",
    "compiler": {"id": "GNU", "version": "12.2.0", "path": "/usr/bin/c++"},
    "native": False, "sanitize": "", "commit": "a" * 40, "dirty": False,
    "flags": {"kernel_sse": "-O3 -ffp-contract=off", "vantor_driver": "-O3"},
}


@pytest.fixture(scope="session")
def build():
    """The build folder (VANTOR_BUILD_DIR, as CTest sets it); every program
    the tests run must be built there."""
    path = BUILD_DIR
    for name in PROGRAMS + ("vantor_gen",):
        assert os.access(os.path.join(path, name), os.X_OK), \
            "%s is not built in %s" % (name, path)
    return path


@pytest.fixture(scope="session")
def cache(tmp_path_factory):
    """One input cache for the whole session, filled by vantor_gen."""
    return str(tmp_path_factory.mktemp("inputs"))


def write_program(folder, name, text, config=None):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    if config is not None:
        with open(path + ".json", "w") as f:
            json.dump(config, f)
    return path


def stand_in_build(folder, build, programs, peak=True, info=None):
    """A build folder of stand-ins: {name: config} of STAND_IN programs, the
    real vantor_gen, a vantor_peak printing fixed lines and a build-info
    file."""
    os.makedirs(str(folder), exist_ok=True)
    for name, config in programs.items():
        write_program(folder, name, STAND_IN, config)
    os.symlink(os.path.join(build, "vantor_gen"), os.path.join(str(folder), "vantor_gen"))
    if peak:
        write_program(folder, "vantor_peak", PEAK)
    with open(os.path.join(str(folder), "vantor-build-info.json"), "w") as f:
        json.dump(info or BUILD_INFO, f)
    return str(folder)


def runs_log(folder):
    try:
        with open(os.path.join(str(folder), "runs.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def run_sweep(build, *args, timeout=300, env=None):
    """Runs ./scripts/sweep with `args`; returns the CompletedProcess."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    return subprocess.run(["/usr/bin/python3", SWEEP, "--build", build] + list(args),
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)
