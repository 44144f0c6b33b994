# SPDX-License-Identifier: BSD-3-Clause
"""The options of a sweep as one typed record: what cli makes of the
command line and what every step reads. The command line's option names
are not the schema: cli maps each option onto a field here."""

import argparse
import dataclasses
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from . import constants


@dataclass
class Options:
    """Every option of a sweep, the folders made absolute, the lists folded
    to each value once in their first order."""
    root: str                       # the checkout (or prefix) of the sweep
    build: str                      # where the programs are
    out: str                        # the output folder
    cache: str                      # the input cache
    n: List[int] = field(default_factory=lambda: list(constants.DEFAULT_N))
    threads: List[int] = field(default_factory=lambda: list(constants.DEFAULT_THREADS))
    block: List[int] = field(default_factory=lambda: list(constants.DEFAULT_BLOCK))
    programs: Optional[List[str]] = None     # None: the default programs
    ranks: List[int] = field(default_factory=list)
    workers: Optional[int] = None
    hostfile: Optional[str] = None
    # --weak: each rank count at N grown with the square root of its ranks
    # (scaling.py); n then holds the grown sizes too, base_n the sizes given.
    weak: bool = False
    base_n: List[int] = field(default_factory=list)
    ranks_per_node: int = 1         # with --hostfile: the ranks each host runs
    mpirun_args: List[str] = field(default_factory=list)
    values: str = "int"
    seed: int = 1
    order_seed: int = 1
    shape: Optional[Tuple[int, int, int]] = None
    repeat: Optional[int] = None    # None until plan sets the default
    warmup: int = 1
    pin: Optional[str] = None
    baseline_build: Optional[str] = None
    baseline: Optional[str] = None
    max_slowdown: Optional[float] = None
    any_machine: bool = False
    resume: bool = False
    blas_own_kernel: bool = False   # the baseline with OpenBLAS's own kernel
    timeout: int = 600
    dpi: int = 100
    # The name the sweep was called by, for its messages.
    prog: str = "vantor_sweep"

    @classmethod
    def from_namespace(cls, ns: argparse.Namespace, **fixed: object) -> "Options":
        """The options of a parsed command line: each field from the
        namespace's attribute of the same name, or from `fixed`."""
        names = {f.name for f in dataclasses.fields(cls)}
        values = {k: v for k, v in vars(ns).items() if k in names}
        values.update(fixed)
        return cls(**values)  # type: ignore[arg-type]

    @property
    def repeats(self) -> int:
        """The measured rounds (plan has set them)."""
        return self.repeat if self.repeat is not None else constants.DEFAULT_REPEAT
