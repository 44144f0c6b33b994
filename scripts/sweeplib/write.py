# SPDX-License-Identifier: BSD-3-Clause
"""Writing a sweep: results.csv, results.json and results-gbench.json after
every measured round (so that an interrupted sweep keeps its finished
rounds), then summary.md and the plots. A file that cannot be written ends
the sweep with one line and WRITE_FAILED; every file is replaced whole, so
the results of the rounds before stay readable."""

import os
from typing import Any, Dict

from . import naming, plots, results, scaling, summary
from .constants import WRITE_FAILED  # noqa: F401
from .records import Sweep


class WriteError(RuntimeError):
    """A result file that could not be written; str() says which and why."""


def document(sweep: Sweep) -> Dict[str, Any]:
    args = sweep.args
    return {
        "provenance": sweep.provenance, "provenance_id": sweep.provenance_id,
        "point_provenance": sweep.point_provenance,
        "build": sweep.build, "baseline_build": sweep.baseline_build,
        "machine": sweep.machine, "date": sweep.date,
        "version": naming.version(sweep.root),
        "sweep": {"command": [naming.COMMAND] + sweep.argv, "n": args.n,
                  "threads": args.threads, "block": args.block,
                  "programs": sweep.paths, "baseline_programs": sweep.baseline_paths,
                  "ranks": args.ranks, "hostfile": args.hostfile,
                  "mpirun_args": args.mpirun_args,
                  "grid": os.environ.get("VANTOR_GRID"),
                  "hosts": sweep.hosts, "weak": args.weak,
                  "ranks_per_node": args.ranks_per_node,
                  "values": args.values, "seed": args.seed,
                  "order_seed": args.order_seed, "repeat": args.repeat,
                  "warmup": args.warmup, "pin": args.pin, "cpus": sweep.cpus,
                  "cache": args.cache, "resumed": args.resume,
                  "timeout": args.timeout, "max_slowdown": args.max_slowdown,
                  "alpha": sweep.alpha},
        "peak": sweep.peak, "ceilings": sweep.ceilings, "startup_ms": sweep.startup,
        "kernel_paths": sweep.kernel_paths,
        "rounds": [r.__dict__ for r in sweep.rounds], "notes": sweep.notes,
        "slower": [p.label() for p in sweep.slower],
        "gate_blind": sweep.gate_blind,
        "startup_runs_ms": sweep.startup_runs,
    }


def _os_error(e: OSError, what: str) -> WriteError:
    where = getattr(e, "filename", None) or what
    return WriteError("cannot write %s: %s" % (where, e.strerror or e))


def write(sweep: Sweep) -> None:
    """results.csv, results.json and results-gbench.json; raises WriteError."""
    try:
        results.write_results(sweep.args.out, document(sweep), sweep.points())
    except OSError as e:
        raise _os_error(e, sweep.args.out)


def finish(sweep: Sweep) -> str:
    """summary.md and the plots; returns the summary's text. Raises
    WriteError."""
    doc = document(sweep)
    try:
        text = summary.write_summary(sweep.args.out, doc, sweep.points())
        # The plots draw one build: in an A/B sweep the new one (the summary
        # and results.json hold both).
        drawn = [p for p in sweep.points() if p.side in (None, "new")]
        plots.draw_all(drawn, doc, sweep.args.out, sweep.args.dpi)
        scaling.draw(drawn, doc, sweep.args.out, sweep.args.dpi)
    except OSError as e:
        raise _os_error(e, sweep.args.out)
    return text
