# SPDX-License-Identifier: BSD-3-Clause
"""The bytes a product moves between the levels of the memory hierarchy, by
a model of the block schedule's loop order, and the arithmetic intensity
(FLOP per byte) that follows at each level.

Each worker takes a contiguous run of block rows I of A and, for every I,
every block column K of A and every block column U of B, adds the product
of A block (I, K) and B block (K, U) into C block (I, U). With e = 4 bytes,
an M x D product by D x Q (|A| = M D e, |B| = D Q e, |C| = M Q e), width w,
bi, bk, bu the block rows of A, block columns of A and of B, p the workers
that get block rows, edge blocks a = min(w, M) min(w, D) e (A),
b = min(w, D) min(w, Q) e (B), c = min(w, M) min(w, Q) e (C), a C block row
r = min(w, M) Q e, and S the bytes of one cache level that one worker has
(its size over the workers sharing it), the bytes crossing from the level
below into that level are:

  when the blocks of one call fit, a + b + c (+ b for a kernel that packs
  B) <= S:
    A  |A|            each A block is loaded once and kept for its whole
                      sweep over U;
    B  p |B|          if all of B, a C block row and an A block fit
                      (|B| + r + a <= S): once per worker;
       bi |B|         otherwise B streams once per block row I;
    C  2 |C|          if a C block row stays while one K's blocks pass
                      (r + a + b <= S): read and written once;
       2 bk |C|       otherwise the C block row is revisited for every K;
  when they do not (a cache smaller than a block), every call streams its
  three blocks, and the kernel's own order streams one of them again:
    A  bu |A| (x ceil(min(w, Q) / nr) if the kernel walks A again for each
              panel of nr columns of B)
    B  bi |B| (x ceil(min(w, M) / mr) if the kernel walks B again for each
              strip of mr rows of A)
    C  2 bk |C|
    packing  2 bi |B| for a kernel that copies each B block before use
             (the copy written and read back).

The kernel's loads from the first level are its register tile's: a tile of
mr x nr elements of C takes mr + nr elements for 2 mr nr FLOP; a kernel that
copies B adds the copy's 2 bi |B| (read and written) there.

Intensity at a level is 2 M D Q over those bytes. The figures are keyed by
the level that serves the traffic: "L1" the kernel's loads, "L2" the bytes
between L1 and L2, "L3" between L2 and L3, "memory" between the last level
and memory; each is bounded by that level's measured bandwidth.
"""

import math
from typing import Any, Dict, List, Optional, Tuple

# A kernel as the model sees it (KERNELS).
Kernel = Dict[str, Any]

ELEMENT = 4

# The shape of each kernel as the model sees it: the register tile (mr rows
# x nr columns of C), which operand it walks again when its blocks do not fit
# ("a" for each nr-column panel, "b" for each mr-row strip), whether it
# copies each B block before use, and the compute ceiling it is held to:
# vantor_peak's line of instruction set "isa", over "lanes" for a scalar
# kernel (vantor_peak times vector chains only).
KERNELS = {
    "vantor_sse": {"mr": 4, "nr": 4, "again": "b", "packs": False, "isa": "sse2",
                   "lanes": 1},
    "vantor_split": {"mr": 1, "nr": 1, "again": "b", "packs": False, "isa": "sse2",
                     "lanes": 4},
    "vantor_micro": {"mr": 6, "nr": 16, "again": "a", "packs": True, "isa": "avx2",
                     "lanes": 1},
    "vantor_micro/sse2": {"mr": 6, "nr": 8, "again": "a", "packs": True,
                          "isa": "sse2", "lanes": 1},
    "vantor_micro/avx512": {"mr": 12, "nr": 32, "again": "a", "packs": True,
                            "isa": "avx512", "lanes": 1},
}


def kernel_of(program: str, isa: Optional[str] = None) -> Optional[Kernel]:
    """The model's kernel of a program (on the path `isa`), None for one
    with a schedule of its own (a library's, a distributed one)."""
    if isa and (program + "/" + isa) in KERNELS:
        return KERNELS[program + "/" + isa]
    return KERNELS.get(program)


def _ceil(x: int, d: int) -> int:
    return -(-x // d)


def workers_with_rows(block_rows: int, threads: int) -> int:
    """The workers that get block rows: chunks of ceil(bi / T) rows."""
    if block_rows <= 0:
        return 0
    chunk = _ceil(block_rows, threads)
    return _ceil(block_rows, chunk)


def level_bytes(rows: int, inner: int, cols: int, width: int, capacity: int,
                kernel: Kernel, workers: int = 1) -> Dict[str, int]:
    """{"a", "b", "c", "pack"}: the bytes crossing into a level of `capacity`
    bytes per worker, summed over the `workers` that get block rows."""
    e = ELEMENT
    bi, bk, bu = _ceil(rows, width), _ceil(inner, width), _ceil(cols, width)
    wm, wk, wn = min(width, rows), min(width, inner), min(width, cols)
    a, b, c = wm * wk * e, wk * wn * e, wm * wn * e
    size_a, size_b, size_c = rows * inner * e, inner * cols * e, rows * cols * e
    row_c = wm * cols * e
    if a + b + c + (b if kernel["packs"] else 0) <= capacity:
        return {"a": size_a,
                "b": workers * size_b if size_b + row_c + a <= capacity else bi * size_b,
                "c": 2 * size_c if row_c + a + b <= capacity else 2 * bk * size_c,
                "pack": 0}
    again_a = _ceil(wn, kernel["nr"]) if kernel["again"] == "a" else 1
    again_b = _ceil(wm, kernel["mr"]) if kernel["again"] == "b" else 1
    return {"a": bu * size_a * again_a, "b": bi * size_b * again_b,
            "c": 2 * bk * size_c,
            "pack": 2 * bi * size_b if kernel["packs"] else 0}


def register_bytes(rows: int, inner: int, cols: int, width: int, kernel: Kernel) -> float:
    """The kernel's loads from the first level: mr + nr elements for every
    2 mr nr FLOP, and a copy of every B block for every call that uses it."""
    flops = 2 * rows * inner * cols
    mr, nr = kernel["mr"], kernel["nr"]
    copies = 2 * _ceil(rows, width) * inner * cols * ELEMENT if kernel["packs"] else 0
    return flops * (mr + nr) * ELEMENT / (2 * mr * nr) + copies


def shares(caches: List[Dict[str, Any]], threads: int) -> List[Tuple[str, int]]:
    """[(name of the level serving the traffic into it, bytes per worker)]
    for the data caches [{"level", "size", "sharing"}], ascending: the
    traffic into L1 is served by "L2", ..., into the last by "memory"."""
    ordered = sorted(caches, key=lambda c: c["level"])
    out = []
    for i, c in enumerate(ordered):
        serving = ("L%d" % ordered[i + 1]["level"] if i + 1 < len(ordered)
                   else "memory")
        sharing = max(1, min(threads, int(c.get("sharing") or 1)))
        out.append((serving, c["size"] // sharing))
    return out


def model(point: Any, caches: List[Dict[str, Any]],
          kernel: Optional[Kernel]) -> Optional[Dict[str, Any]]:
    """The model's figures of one point: {"flops", "workers", "levels":
    {name: {"bytes", "intensity", "capacity", "a", "b", "c", "pack"}}}; None
    when the program has no modelled kernel or the point no dimensions."""
    if kernel is None:
        return None
    rows, inner, cols = point["rows"], point["inner"], point["cols"]
    width, threads = point["width"], point["threads"]
    if min(rows, inner, cols, width, threads) < 1:
        return None
    flops = 2 * rows * inner * cols
    workers = workers_with_rows(_ceil(rows, width), threads)
    loads = register_bytes(rows, inner, cols, width, kernel)
    levels = {"L1": {"bytes": loads, "intensity": flops / loads,
                     "capacity": None}}
    for serving, capacity in shares(caches, threads):
        parts = level_bytes(rows, inner, cols, width, capacity, kernel, workers)
        total = sum(parts.values())
        entry = dict(parts)
        entry.update({"bytes": total, "capacity": capacity,
                      "intensity": flops / total if total else math.inf})
        levels[serving] = entry
    return {"flops": flops, "workers": workers, "levels": levels}
