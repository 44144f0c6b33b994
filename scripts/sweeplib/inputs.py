# SPDX-License-Identifier: BSD-3-Clause
"""Input files of a sweep: made once by vantor_gen and kept in a cache.

The cache holds one folder per input set, named after what makes it: size,
shape, values and seed, e.g. n512-512x512x512-float-seed1. A folder that holds
all three files is reused as it is; vantor_gen writes them atomically, so a
folder never holds half a matrix.
"""

import hashlib
import os
import signal
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy

from . import runner

HEADER_BYTES = 8


class InputError(RuntimeError):
    """Inputs that could not be made or read; str() says why."""


def shape_of(n: int, shape: Optional[Sequence[int]]) -> Tuple[int, int, int]:
    """(rows, inner, cols): N x N x N, or the given ROWSxINNERxCOLS."""
    if shape:
        rows, inner, cols = shape
        return rows, inner, cols
    return n, n, n


def cache_folder(cache: str, n: int, shape: Optional[Sequence[int]], values: str,
                 seed: int) -> str:
    rows, inner, cols = shape_of(n, shape)
    return os.path.join(cache, "n%d-%dx%dx%d-%s-seed%d"
                        % (n, rows, inner, cols, values, seed))


def file_names(n: int) -> List[str]:
    return ["%s%d.matrix" % (m, n) for m in "abc"]


def read_matrix(path: str) -> Any:
    """A .matrix file as a (height, width) float32 array."""
    with open(path, "rb") as f:
        header = f.read(HEADER_BYTES)
        if len(header) != HEADER_BYTES:
            raise InputError("%s: the file holds %d bytes, no header"
                             % (path, len(header)))
        width, height = numpy.frombuffer(header, dtype="<i4")
        data = numpy.fromfile(f, dtype="<f4", count=int(width) * int(height))
    if width < 0 or height < 0 or data.size != int(width) * int(height):
        raise InputError("%s: the header gives %d x %d, the file holds %d "
                         "elements" % (path, height, width, data.size))
    return data.reshape(int(height), int(width))


def ensure_inputs(gen: Optional[str], cache: str, n: int, shape: Optional[Sequence[int]],
                  values: str, seed: int, timeout: float) -> str:
    """Returns the folder holding aN, bN and cN.matrix for this input set,
    running `gen` (for at most `timeout` seconds) when a file is missing.
    Raises InputError."""
    folder = cache_folder(cache, n, shape, values, seed)
    names = file_names(n)
    if all(os.path.isfile(os.path.join(folder, name)) for name in names):
        return folder
    if gen is None or not os.access(gen, os.X_OK):
        raise InputError("vantor_gen is not built (%s), so the missing inputs "
                         "in %s cannot be made" % (gen, folder))
    os.makedirs(folder, exist_ok=True)
    rows, inner, cols = shape_of(n, shape)
    args = [gen, str(n), "--values", values, "--seed", str(seed),
            "--shape", "%dx%dx%d" % (rows, inner, cols), "--dir", folder]
    try:
        # SIGTERM first: vantor_gen removes its temporaries on it.
        done = runner.run_bounded(args, timeout=timeout, stop=signal.SIGTERM)
    except OSError as e:
        raise InputError("vantor_gen %d could not run: %s" % (n, e))
    if done.ended == "timeout":
        raise InputError("vantor_gen %d did not finish within %d s (--timeout)"
                         % (n, timeout))
    if done.returncode != 0:
        why = done.stderr.decode(errors="replace").strip().splitlines()
        raise InputError("vantor_gen %d ended with status %d: %s"
                         % (n, done.returncode, why[-1] if why else "no message"))
    missing = [x for x in names if not os.path.isfile(os.path.join(folder, x))]
    if missing:
        raise InputError("vantor_gen %d did not write %s" % (n, ", ".join(missing)))
    return folder


def describe_inputs(folder: str, n: int) -> Dict[str, Any]:
    """rows, inner, cols of the set and S = sum_ij sum_k |a_ik| |b_kj|, read
    from the files themselves. Raises InputError."""
    a_path, b_path, _ = [os.path.join(folder, x) for x in file_names(n)]
    try:
        a = read_matrix(a_path)
        b = read_matrix(b_path)
    except OSError as e:
        raise InputError(str(e))
    if a.shape[1] != b.shape[0]:
        raise InputError("%s is %d x %d but %s is %d x %d" % (
            a_path, a.shape[0], a.shape[1], b_path, b.shape[0], b.shape[1]))
    col_abs = numpy.abs(a.astype(numpy.float64)).sum(axis=0)
    row_abs = numpy.abs(b.astype(numpy.float64)).sum(axis=1)
    return {"rows": int(a.shape[0]), "inner": int(a.shape[1]),
            "cols": int(b.shape[1]),
            "abs_product_sum": float(numpy.dot(col_abs, row_abs))}


def checksums(folder: str, n: int) -> Dict[str, str]:
    """SHA-256 of aN, bN and cN.matrix, by file name."""
    out = {}
    for name in file_names(n):
        digest = hashlib.sha256()
        with open(os.path.join(folder, name), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        out[name] = digest.hexdigest()
    return out
