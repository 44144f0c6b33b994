# SPDX-License-Identifier: BSD-3-Clause
"""summary.md: per N and thread count, each program at its best width, with
spread, the paired ratio to vantor_blas, the share of the measured peak and
the start-up cost; the noise gauge; then every point that did not pass."""

import os

from . import results, roofline

BASELINE = "vantor_blas"


def _fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def headline(doc):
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


def noise_gauge(points, n, threads):
    """max / min of vantor_blas's median times across widths at this N and
    thread count: 1.0 on a quiet machine, as its work does not depend on the
    width."""
    times = [p["time_median_ms"] for p in points if p["program"] == BASELINE
             and p["n"] == n and p["threads"] == threads and p.get("ranks") is None
             and p.get("verdict") == "PASS" and p.get("time_median_ms")]
    return max(times) / min(times) if len(times) > 1 else None


def best_points(points, n, threads):
    """The passing point of each program (and rank count) with the highest
    median GFLOP/s at this N and thread count (a time of 0.0 ms, under the
    report's resolution, has no rate)."""
    best = {}
    for p in points:
        if p["n"] != n or p["threads"] != threads or p.get("verdict") != "PASS":
            continue
        who = (p["program"], p.get("ranks"))
        if who not in best or (p["gflops"] or 0) > (best[who]["gflops"] or 0):
            best[who] = p
    return sorted(best.values(), key=lambda p: -(p["gflops"] or 0))


def write_summary(out_dir, doc, points):
    """Writes summary.md and returns its text."""
    lines = ["# Sweep summary", "", headline(doc) + ".", ""]
    lines.append("Provenance %s; %d rounds of every point in a shuffled order "
                 "(seed %s)." % (doc["provenance_id"], doc["sweep"]["repeat"],
                                 doc["sweep"]["order_seed"]))
    for note in doc.get("notes") or []:
        lines.append("- " + note)
    lines.append("")
    for n in sorted({p["n"] for p in points}):
        rows, inner, cols = next((p["rows"], p["inner"], p["cols"])
                                 for p in points if p["n"] == n)
        lines += ["## N = %d (%d x %d x %d)" % (n, rows, inner, cols), ""]
        lines.append("| program | threads | best width | best GFLOP/s | median "
                     "GFLOP/s | spread | vs %s (paired, min-max) | %% of peak | "
                     "speedup | schedule bound | start-up ms |" % BASELINE)
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
        for t in sorted({p["threads"] for p in points if p["n"] == n}):
            for p in best_points(points, n, t):
                name = p["program"] + ("" if p.get("ranks") is None
                                       else " (%d ranks)" % p["ranks"])
                ratio = ("-" if p.get("vs_blas_median") is None else "%.3f (%.3f-%.3f)"
                         % (p["vs_blas_median"], p["vs_blas_min"], p["vs_blas_max"]))
                start = _fmt(p.get("startup_ms"), "%.1f")
                if p.get("startup_flag"):
                    start += " (over 10% of T)"
                lines.append("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, t, p["width"], _fmt(p.get("gflops_best")), _fmt(p["gflops"]),
                    _fmt(p.get("spread"), "%.3f"), ratio,
                    _fmt(p.get("pct_of_peak"), "%.1f"), _fmt(p.get("speedup")),
                    _fmt(p.get("schedule_bound")), start))
        gauges = ["%d threads %s" % (t, _fmt(noise_gauge(points, n, t), "%.3f"))
                  for t in sorted({p["threads"] for p in points if p["n"] == n})]
        lines += ["", "Noise gauge (%s max/min median across widths, 1.0 on a "
                  "quiet machine): %s." % (BASELINE, ", ".join(gauges)), ""]
    flagged = [p for p in points if p.get("startup_flag")]
    if flagged:
        lines.append("## Points where starting the threads is over 10%% of T: %d"
                     % len(flagged))
        lines.append("")
        for p in flagged:
            lines.append("- %s: start-up %.1f ms of %.1f ms" % (
                results.label(p), p["startup_ms"], p["time_median_ms"]))
        lines.append("")
    lines += roofline.table(points)
    bad = [p for p in points if p.get("verdict") != "PASS"]
    lines += ["## Points that did not pass: %d" % len(bad), ""]
    for p in bad:
        lines.append("- %s %s: %s" % (p.get("verdict"), results.label(p),
                                       p.get("message") or ""))
    text = "\n".join(lines) + "\n"
    results._replace(os.path.join(out_dir, "summary.md"), text)
    return text
