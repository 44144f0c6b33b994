# SPDX-License-Identifier: BSD-3-Clause
"""The machine and the build a sweep ran on, for results.json.

The build is read from the build's vantor-build-info.json, written when the
build is configured; in an installed prefix from the copy installed as
share/vantor/build-info.json beside bin/; and from the build's
CMakeCache.txt when neither is there.
The machine fingerprint holds what changes a measurement: the processor as
lscpu reports it, its caches and flags, the processors this process may run
on, the kernel, and the versions of the libraries the programs use.
"""

import datetime
import json
import os
import platform
import re
import subprocess
import sys
from typing import Any, Dict, List, Optional, Tuple

BUILD_INFO = "vantor-build-info.json"
# Where an installed prefix keeps the build record, from its bin folder
# (without the leading "../": from the prefix).
INSTALLED_BUILD_INFO = os.path.join("..", "share", "vantor", "build-info.json")


def _run(args: List[str], timeout: float = 30) -> Optional[str]:
    """Standard output of a command, or None when it cannot run or fails."""
    try:
        done = subprocess.run(args, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode(errors="replace")


def _first_line(args: List[str]) -> Optional[str]:
    text = (_run(args) or "").strip()
    return text.splitlines()[0] if text else None


def _read(path: str) -> Optional[str]:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def read_cmake_cache(build: str) -> Dict[str, str]:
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


def compile_flags(build: str, target: str) -> Optional[str]:
    """The flags a target was compiled with, as CMake wrote them."""
    for sub in ("", target):
        path = os.path.join(build, sub, "CMakeFiles", target + ".dir", "flags.make")
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("CXX_FLAGS = "):
                        return line[len("CXX_FLAGS = "):].strip()
        except OSError:
            continue
    return None


def _git(root: str) -> Tuple[str, Optional[bool]]:
    commit = _first_line(["git", "-C", root, "rev-parse", "HEAD"])
    if commit is None:
        return "", None
    status = _run(["git", "-C", root, "status", "--porcelain",
                   "--untracked-files=no"])
    return commit, (bool(status.strip()) if status is not None else None)


def build_info(root: str, build: str) -> Dict[str, Any]:
    """The build as the build-info file states it, or as near as the CMake
    cache and git can tell when there is none. Raises ValueError when the
    file is there but is not a JSON object."""
    path = os.path.join(build, BUILD_INFO)
    # An installed prefix, given by its bin folder or by itself.
    for installed in (os.path.join(build, INSTALLED_BUILD_INFO),
                      os.path.join(build, INSTALLED_BUILD_INFO[3:])):
        if not os.path.exists(path) and os.path.exists(installed):
            path = os.path.normpath(installed)
    if os.path.exists(path):
        try:
            with open(path) as f:
                info = json.load(f)
        except (OSError, ValueError) as e:
            raise ValueError("%s: %s" % (path, e))
        if not isinstance(info, dict):
            raise ValueError("%s holds no JSON object" % path)
        info = dict(info)
        info["source"] = BUILD_INFO if path.endswith(BUILD_INFO) else path
        return info
    cache = read_cmake_cache(build)
    if not cache:
        return {"source": None}
    commit, dirty = _git(root)
    compiler = cache.get("CMAKE_CXX_COMPILER")
    version = _first_line([compiler, "--version"]) if compiler else None
    flags = {}
    for target in ("kernel_scalar", "kernel_sse", "kernel_micro", "vantor_driver"):
        found = compile_flags(build, target)
        if found is not None:
            flags[target] = found
    return {
        "source": "CMakeCache.txt",
        "build_type": cache.get("CMAKE_BUILD_TYPE") or None,
        "generator": cache.get("CMAKE_GENERATOR"),
        "compiler": {"id": None, "version": version, "path": compiler},
        "native": cache.get("VANTOR_NATIVE", "OFF").upper() in ("ON", "1", "TRUE"),
        "sanitize": cache.get("VANTOR_SANITIZE", ""),
        "commit": commit, "dirty": dirty, "flags": flags,
    }


def _lscpu() -> Optional[Dict[str, Any]]:
    text = _run(["lscpu", "-J"])
    try:
        rows = json.loads(text)["lscpu"] if text else []
    except (ValueError, KeyError, TypeError):
        return None
    out = {}

    def walk(items: Any) -> None:
        for item in items or []:
            if isinstance(item, dict):
                field = str(item.get("field", "")).rstrip(":")
                out[field] = item.get("data")
                walk(item.get("children"))
    walk(rows)
    return out


def _caches() -> List[Dict[str, Optional[str]]]:
    caches: List[Dict[str, Optional[str]]] = []
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        names = sorted(os.listdir(base))
    except OSError:
        return caches
    for name in names:
        if not name.startswith("index"):
            continue
        folder = os.path.join(base, name)
        caches.append({k: _read(os.path.join(folder, k)) for k in
                       ("level", "type", "size", "coherency_line_size",
                        "shared_cpu_list")})
    return caches


_SIZE_SCALE = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def cache_size_bytes(text: Optional[str]) -> Optional[int]:
    """A cache size as sysfs writes it ("32K", "8192K", "1M", "512" bytes)
    in bytes; None for anything else, 0 included."""
    m = re.fullmatch(r"([0-9]+)([KMG]?)", (text or "").strip())
    if not m or int(m.group(1)) == 0:
        return None
    return int(m.group(1)) * _SIZE_SCALE[m.group(2)]


def last_level_cache_bytes(fingerprint: Optional[Dict[str, Any]]) -> Optional[int]:
    """The size in bytes of the last-level data or unified cache of a
    machine record (fingerprint's "caches"), the largest of that level's
    when it lists several; None when the record describes none."""
    found: List[Tuple[int, int]] = []
    for c in (fingerprint or {}).get("caches") or []:
        if not isinstance(c, dict) or c.get("type") not in ("Data", "Unified"):
            continue
        size = cache_size_bytes(c.get("size"))
        level = str(c.get("level") or "")
        if size is not None and level.isdigit():
            found.append((int(level), size))
    return max(found)[1] if found else None


def _cpuinfo(field: str) -> Optional[str]:
    """The value of the first `field` line of /proc/cpuinfo, or None."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith(field):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def _cpu_flags() -> List[str]:
    return (_cpuinfo("flags") or "").split()


def processor_model() -> str:
    return _cpuinfo("model name") or platform.processor() or "unknown"


# Asks a library for its configuration in a child process, so that the
# sweep itself never holds OpenBLAS's thread pool while it measures.
_ASK_OPENBLAS = """
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
lib.openblas_get_config.restype = ctypes.c_char_p
lib.openblas_get_corename.restype = ctypes.c_char_p
print(json.dumps({"config": lib.openblas_get_config().decode(errors="replace").strip(),
                  "corename": lib.openblas_get_corename().decode(errors="replace").strip(),
                  "parallel": int(lib.openblas_get_parallel())}))
"""


# The variables by which an environment chooses OpenBLAS's kernel for it (a
# core type, and the L2 size its blocking assumes) in place of the one the
# library picks for the processor.
BLAS_FORCING = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def blas_environment(own_kernel: bool) -> Optional[Dict[str, str]]:
    """The environment the baseline runs in: the sweep's own (None), or
    with --blas-own-kernel that environment without BLAS_FORCING."""
    if not own_kernel:
        return None
    return {k: v for k, v in os.environ.items() if k not in BLAS_FORCING}


def _ask_run(args: List[str], env: Optional[Dict[str, str]]) -> Optional[str]:
    try:
        done = subprocess.run(args, capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL, env=env)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.decode(errors="replace") if done.returncode == 0 else None


def openblas(program: Optional[str],
             env: Optional[Dict[str, str]] = None) -> Optional[Dict[str, Any]]:
    """Version, configuration and core type of the OpenBLAS that `program`
    loads, asked of the library itself in the environment `env` (the
    sweep's own when None), as the program would load it there; None when
    there is none."""
    text = _run(["ldd", program]) if program else None
    found = re.search(r"=>\s*(\S*libopenblas\S*)", text or "")
    if not found:
        return None
    path = os.path.realpath(found.group(1))
    answer = _ask_run([sys.executable, "-c", _ASK_OPENBLAS, path], env)
    try:
        info = json.loads(answer) if answer else None
    except ValueError:
        info = None
    if not isinstance(info, dict):
        return {"library": path, "config": None, "version": None, "corename": None}
    version = re.search(r"OpenBLAS\s+([0-9][0-9.]*)", info.get("config") or "")
    info.update(library=path, version=version.group(1) if version else None)
    return info


def blas_kernel(program: Optional[str],
                env: Optional[Dict[str, str]] = None) -> Optional[Dict[str, Any]]:
    """The OpenBLAS kernel `program` runs in `env` (the sweep's own when
    None) and whether that environment chose it: {"library", "version",
    "corename", "own_corename" (the library's choice with BLAS_FORCING
    unset), "forced_by" (the BLAS_FORCING variables set, as NAME=value)};
    None when the program loads no OpenBLAS."""
    where = dict(os.environ if env is None else env)
    ran = openblas(program, where)
    if ran is None:
        return None
    forced = ["%s=%s" % (k, where[k]) for k in BLAS_FORCING if where.get(k)]
    own = openblas(program, {k: v for k, v in where.items()
                             if k not in BLAS_FORCING}) if forced else ran
    return {"library": ran.get("library"), "version": ran.get("version"),
            "corename": ran.get("corename"),
            "own_corename": (own or {}).get("corename"), "forced_by": forced}


def open_mpi() -> Optional[Dict[str, Any]]:
    line = _first_line(["mpirun", "--version"])
    found = re.search(r"([0-9]+\.[0-9]+(\.[0-9]+)?)", line or "")
    return {"mpirun": line, "version": found.group(1) if found else None} \
        if line else None


def load_average() -> Optional[List[float]]:
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def fingerprint(blas_program: Optional[str],
                blas_env: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    """The machine as results.json records it (OpenBLAS as `blas_program`
    loads it in `blas_env`, the sweep's own environment when None)."""
    try:
        affinity = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        affinity = None
    return {
        "processor": processor_model(),
        "cores": os.cpu_count(),
        "online": _read("/sys/devices/system/cpu/online"),
        "affinity": affinity,
        "usable_cores": len(affinity) if affinity else None,
        "hostname": platform.node(),
        "kernel": {"release": platform.release(), "version": platform.version()},
        "lscpu": _lscpu(),
        "caches": _caches(),
        "flags": _cpu_flags(),
        "openblas": openblas(blas_program, blas_env),
        "open_mpi": open_mpi(),
        "load_average": load_average(),
    }


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
