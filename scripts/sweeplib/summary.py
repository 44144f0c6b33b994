# SPDX-License-Identifier: BSD-3-Clause
"""summary.md: per N and thread count, each program at its best width, with
spread, the paired ratio to vantor_blas, the share of the measured peak and
the start-up cost; the noise gauge; then every point that did not pass."""

import os
from typing import Any, Dict, List, Optional

from . import machine, results, roofline, runner, scaling
from .constants import BASELINE, MIN_QUANTA, QUANTUM_MS, SCALAPACK
from .records import Point, project, without

Doc = Dict[str, Any]


def _fmt(value: Optional[float], pattern: str = "%.2f") -> str:
    return "-" if value is None else pattern % value


def headline(doc: Doc) -> str:
    m, b = doc["machine"], doc["build"]
    compiler = b.get("compiler") or {}
    s = doc["sweep"]
    name = " ".join(x for x in (compiler.get("id"), compiler.get("version")
                                or compiler.get("path")) if x) or "?"
    return ("%s, %s cores; %s, %s%s; commit %s%s; %s values, seed %s; %s"
            % (m.get("processor"), m.get("cores"), name, b.get("build_type") or "?",
               ", host-tuned" if b.get("native") else "",
               (b.get("commit") or "?")[:12], " (dirty)" if b.get("dirty") else "",
               s["values"], s["seed"], doc["date"]))


def machine_isa(doc: Doc) -> str:
    """The widest instruction set the machine ran: VANTOR_ISA when the sweep
    set it, else the widest kind of chain vantor_peak ran."""
    env = ((doc.get("provenance") or {}).get("env") or {}).get("VANTOR_ISA")
    if env:
        return env + " (VANTOR_ISA)"
    kinds = runner.multiply_then_add_kinds(doc.get("peak"))
    return kinds[0] if kinds else "?"


def stamp(doc: Doc) -> str:
    """The line under every measured table: the day, the machine (its
    processor and the kernels' instruction set) and the commit."""
    b = doc.get("build") or {}
    m = doc.get("machine") or {}
    return "*Measured on %s, %s (%s), commit %s%s.*" % (
        str(doc.get("date") or "?")[:10], m.get("processor") or "?", machine_isa(doc),
        (b.get("commit") or "?")[:12], " (dirty)" if b.get("dirty") else "")


def noise_gauge(points: List[Point], n: int, threads: int) -> Optional[float]:
    """max / min of vantor_blas's median times across widths at this N and
    thread count: 1.0 on a quiet machine, as its work does not depend on the
    width."""
    times = [p["time_median_ms"] for p in points if p["program"] == BASELINE
             and p["n"] == n and p["threads"] == threads and p.get("ranks") is None
             and p.get("verdict") == "PASS" and p.get("time_median_ms")]
    return max(times) / min(times) if len(times) > 1 else None


def best_points(points: List[Point], n: int, threads: int) -> List[Point]:
    """The passing point of each program (and rank count) with the highest
    median GFLOP/s at this N and thread count (a time of 0.0 ms, under the
    report's resolution, has no rate)."""
    best: Dict[tuple, Point] = {}
    who_of = without("n", "threads", "width")
    for p in points:
        if p["n"] != n or p["threads"] != threads or p.get("verdict") != "PASS":
            continue
        who = project(p, who_of)
        if who not in best or (p["gflops"] or 0) > (best[who]["gflops"] or 0):
            best[who] = p
    return sorted(best.values(), key=lambda p: -(p["gflops"] or 0))


def write_summary(out_dir: str, doc: Doc, points: List[Point]) -> str:
    """Writes summary.md and returns its text."""
    lines = ["# Sweep summary", "", headline(doc) + ".", ""]
    baseline = baseline_lines(doc)
    if baseline:
        lines += baseline + [""]
    lines.append("Provenance %s; %d rounds of every point in a shuffled order "
                 "(seed %s)." % (doc["provenance_id"], doc["sweep"]["repeat"],
                                 doc["sweep"]["order_seed"]))
    for note in doc.get("notes") or []:
        lines.append("- " + note)
    lines += peak_lines(doc.get("peak"))
    lines.append("")
    for n in sorted({p["n"] for p in points}):
        rows, inner, cols = next((p["rows"], p["inner"], p["cols"])
                                 for p in points if p["n"] == n)
        lines += ["## N = %d (%d x %d x %d)" % (n, rows, inner, cols), "", stamp(doc), ""]
        lines.append("| program | threads | best width | best GFLOP/s | median "
                     "GFLOP/s | spread | vs %s (paired, min-max) | %% of peak | "
                     "speedup | schedule bound | start-up ms | flags |" % BASELINE)
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for t in sorted({p["threads"] for p in points if p["n"] == n}):
            for p in best_points(points, n, t):
                name = p["program"] + ("" if p.get("ranks") is None
                                       else " (%d ranks)" % p["ranks"])
                if p.get("side"):
                    name += " [%s]" % p["side"]
                ratio = ("-" if p.get("vs_blas_median") is None else "%.3f (%.3f-%.3f)"
                         % (p["vs_blas_median"], p["vs_blas_min"], p["vs_blas_max"]))
                if p.get("vs_blas_below_resolution"):
                    ratio += " (below the resolution)"
                start = _fmt(p.get("startup_ms"), "%.1f")
                if p.get("startup_flag"):
                    start += " (over 10% of T)"
                lines.append("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, t, p["width"], _fmt(p.get("gflops_best")), _fmt(p["gflops"]),
                    _fmt(p.get("spread"), "%.3f"), ratio,
                    _fmt(p.get("pct_of_peak"), "%.1f"), _fmt(p.get("speedup")),
                    _fmt(p.get("schedule_bound")), start,
                    "; ".join(p.get("flags") or []) or "-"))
        gauges = ["%d threads %s" % (t, _fmt(noise_gauge(points, n, t), "%.3f"))
                  for t in sorted({p["threads"] for p in points if p["n"] == n})]
        lines += ["", "Noise gauge (%s max/min median across widths, 1.0 on a "
                  "quiet machine): %s." % (BASELINE, ", ".join(gauges)), ""]
    below = [p for p in points if p.get("below_resolution")]
    if below:
        lines += ["## Points below the resolution: %d" % len(below), "",
                  "A median under %d quanta of the report's %g ms (%g ms): its time "
                  "is rounded by up to half a quantum, so it and every ratio built on "
                  "it are marked and never gated on; a larger --n lifts it." % (
                      MIN_QUANTA, QUANTUM_MS, MIN_QUANTA * QUANTUM_MS), ""]
        for p in below:
            lines.append("- %s: median %.1f ms"
                         % (results.label(p), p.get("time_median_ms") or 0.0))
        lines.append("")
    lines += ab_lines(doc, points)
    lines += mpi_lines(points, doc)
    lines += scaling.summary_lines(points)
    marked = [p for p in points if p.get("flags")]
    if marked:
        lines += ["## Flagged points: %d" % len(marked), ""]
        for p in marked:
            lines.append("- %s: %s" % (results.label(p), "; ".join(p["flags"])))
        lines.append("")
    flagged = [p for p in points if p.get("startup_flag")]
    if flagged:
        lines.append("## Points where starting the threads is over 10%% of T: %d "
                     "(the median of a 0 x 0 run in every round)" % len(flagged))
        lines.append("")
        for p in flagged:
            lines.append("- %s: start-up %.1f ms of %.1f ms" % (
                results.label(p), p["startup_ms"], p["time_median_ms"]))
        lines.append("")
    table = roofline.table(points)
    lines += table[:2] + [stamp(doc), ""] + table[2:] if table else []
    bad = [p for p in points if p.get("verdict") != "PASS"]
    lines += ["## Points that did not pass: %d" % len(bad), ""]
    for p in bad:
        lines.append("- %s %s: %s" % (
            p.get("verdict"), results.label(p), p.get("message") or ""))
    text = "\n".join(lines) + "\n"
    results._replace(os.path.join(out_dir, "summary.md"), text)
    return text


def baseline_lines(doc: Doc) -> List[str]:
    """The first lines: the OpenBLAS kernel vantor_blas ran (of each build
    in an A/B sweep) and whether the environment forced it; when that is
    not the kernel OpenBLAS picks for this processor on its own, a warning
    that the ratios are against a slower baseline and how to measure
    against OpenBLAS's own choice."""
    out: List[str] = []
    paths = doc.get("kernel_paths") or {}
    for key in sorted(k for k in paths if k.split("/")[0] == BASELINE):
        x = paths[key]
        if not isinstance(x, dict) or "corename" not in x:
            continue
        who = BASELINE + ("" if key == BASELINE else " (%s)" % key.split("/", 1)[1])
        ran, own = x.get("corename") or "?", x.get("own_corename") or "?"
        forced = x.get("forced_by") or []
        if forced and ran != own:
            out.append("**%s ran OpenBLAS's %s kernel, not %s, the one OpenBLAS "
                       "picks for this processor: the environment forces it (%s).** "
                       "Its times and every ratio to it are of that kernel. To "
                       "measure against OpenBLAS's own choice, run the sweep with "
                       "--blas-own-kernel (vantor_blas then runs with %s unset)."
                       % (who, ran, own, ", ".join(forced),
                          " and ".join(machine.BLAS_FORCING)))
        elif forced:
            out.append("%s ran OpenBLAS's %s kernel, the one OpenBLAS picks for "
                       "this processor; the environment sets %s "
                       "(--blas-own-kernel unsets it)." % (who, ran, ", ".join(forced)))
        else:
            out.append("%s ran OpenBLAS's %s kernel, its own choice for this "
                       "processor." % (who, ran))
    return out


def peak_lines(peak: Optional[Dict[str, Any]]) -> List[str]:
    """The measured peak of each worker count, the kind of chain that gave
    it, and the theoretical peak beside it."""
    if not peak or not peak.get("by_threads"):
        return []
    out = []
    theory = peak.get("theoretical") or {}
    for t in sorted(peak["by_threads"], key=int):
        kinds = ", ".join("%s %.2f" % (x["isa"], x["gflops"]) for x in peak.get("lines", [])
                          if str(x["threads"]) == t)
        line = "- Peak on %s worker%s: %.2f GFLOP/s (%s)" % (
            t, "" if t == "1" else "s", peak["by_threads"][t], kinds)
        if t in theory:
            line += "; theoretical %.2f GFLOP/s (%s)" % (
                theory[t]["gflops"], theory[t].get("how") or "")
        out.append(line)
    if peak.get("pin"):
        out.append("- vantor_peak ran under taskset -c %s, as the points did" % peak["pin"])
    return out


def ab_lines(doc: Doc, points: List[Point]) -> List[str]:
    """The A/B table: every new point against the old build's in the same
    rounds."""
    pairs = [p for p in points if p.get("side") == "new" and p.get("vs_old_median")]
    if not pairs:
        return []
    s = doc["sweep"]
    gate = s.get("max_slowdown")
    blind = doc.get("gate_blind")
    out = ["## Against the old build (paired per-round ratio new/old)", "", stamp(doc), "",
           "Exact Wilcoxon signed-rank interval of the centre of the log ratios "
           "(95%%, two-sided); the gate%s: Holm over %d points at %s, the interval "
           "at each point's Holm level above the threshold." % (
               "" if gate is None else " at +%g%%" % (100 * gate), len(pairs),
               s.get("alpha")), "",
           "| point | median new/old | interval | p (above threshold) | Holm level "
           "| verdict |", "|---|---|---|---|---|---|"]
    for p in pairs:
        out.append("| %s | %.3f | %s-%s | %s | %s | %s |" % (
            results.label(p).replace(" (new)", ""), p["vs_old_median"],
            _fmt(p.get("vs_old_low"), "%.3f"), _fmt(p.get("vs_old_high"), "%.3f"),
            _fmt(p.get("vs_old_p"), "%.3g"), _fmt(p.get("gate_level"), "%.3g"),
            "SLOWER" if p.get("slower") else "-"))
    out.append("")
    if blind:
        out += ["The gate could not fire: %s." % blind, ""]
    return out


def mpi_lines(points: List[Point], doc: Optional[Doc] = None) -> List[str]:
    """vantor_mpi against one process with as many workers in all."""
    mine = [p for p in points if p.get("ranks") is not None
            and p.get("vs_one_process") is not None
            and p.get("program") != SCALAPACK]
    if not mine:
        return []
    out = ["## vantor_mpi against one process", ""] + \
        ([stamp(doc), ""] if doc is not None else []) + [
           "| N | width | ranks | threads a rank | median ms | against | ratio "
           "(paired, median) |", "|---|---|---|---|---|---|---|"]
    for p in sorted(mine, key=lambda p: (p["n"], p["width"], p["ranks"])):
        out.append("| %d | %d | %d | %d | %s | %s %d threads | %.3f |" % (
            p["n"], p["width"], p["ranks"], p["threads"],
            _fmt(p.get("time_median_ms"), "%.1f"), p.get("one_process"),
            p["threads"] * p["ranks"], p["vs_one_process"]))
    out.append("")
    return out
