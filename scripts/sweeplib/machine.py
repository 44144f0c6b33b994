"""The machine and the build a sweep ran on, for results.json."""

import datetime
import os
import platform
import re
import subprocess


def processor_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def read_cmake_cache(build):
    """The entries of build/CMakeCache.txt as a dict (empty when missing)."""
    entries = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"([A-Za-z_0-9]+):[A-Z_]+=(.*)$", line.rstrip("\n"))
                if m:
                    entries[m.group(1)] = m.group(2)
    except OSError:
        pass
    return entries


def compile_flags(build, target="vantor_driver"):
    """The flags a target was compiled with, as CMake wrote them."""
    path = os.path.join(build, "CMakeFiles", target + ".dir", "flags.make")
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("CXX_FLAGS = "):
                    return line[len("CXX_FLAGS = "):].strip()
    except OSError:
        pass
    return None


def _first_line(args):
    try:
        done = subprocess.run(args, capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    text = done.stdout.decode(errors="replace").strip()
    return text.splitlines()[0] if text else None


def git_commit(root):
    commit = _first_line(["git", "-C", root, "rev-parse", "HEAD"])
    if commit is None:
        return None
    status = subprocess.run(["git", "-C", root, "status", "--porcelain",
                             "--untracked-files=no"],
                            capture_output=True, stdin=subprocess.DEVNULL)
    if status.returncode == 0 and status.stdout.strip():
        commit += " (with uncommitted changes)"
    return commit


def describe(root, build):
    """The machine, the build and the date."""
    cache = read_cmake_cache(build)
    compiler = cache.get("CMAKE_CXX_COMPILER")
    build_type = cache.get("CMAKE_BUILD_TYPE", "")
    flags_of_type = cache.get("CMAKE_CXX_FLAGS_" + build_type.upper(), "")
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = None
    return {
        "machine": {
            "processor": processor_model(),
            "cores": os.cpu_count(),
            "usable_cores": usable,
            "system": "%s %s" % (platform.system(), platform.release()),
            "hostname": platform.node(),
        },
        "build": {
            "dir": os.path.abspath(build),
            "compiler": compiler,
            "compiler_version": _first_line([compiler, "--version"]) if compiler else None,
            "build_type": build_type or None,
            "cxx_flags": " ".join(x for x in (cache.get("CMAKE_CXX_FLAGS", ""),
                                              flags_of_type) if x) or None,
            "compile_flags": compile_flags(build),
            "native": cache.get("VANTOR_NATIVE"),
            "commit": git_commit(root),
        },
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }
