"""Shared by the runner's tests: the build under test and a way to run the
runner on it."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SWEEP = os.path.join(ROOT, "scripts", "sweep")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.dont_write_bytecode = True

PROGRAMS = ("vantor_sse", "vantor_split", "vantor_blas")


@pytest.fixture(scope="session")
def build():
    """The build folder (VANTOR_BUILD_DIR, as CTest sets it); every program
    the tests run must be built there."""
    path = os.environ.get("VANTOR_BUILD_DIR", os.path.join(ROOT, "build", "release"))
    for name in PROGRAMS + ("vantor_gen",):
        assert os.access(os.path.join(path, name), os.X_OK), \
            "%s is not built in %s" % (name, path)
    return path


@pytest.fixture(scope="session")
def cache(tmp_path_factory):
    """One input cache for the whole session, filled by vantor_gen."""
    return str(tmp_path_factory.mktemp("inputs"))


def run_sweep(build, *args, timeout=300):
    """Runs ./scripts/sweep with `args`; returns the CompletedProcess."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(["/usr/bin/python3", SWEEP, "--build", build] + list(args),
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)
