# SPDX-License-Identifier: BSD-3-Clause
"""vantor_sweep publish --db FILE --html DIR: the history database as a
static site that needs nothing but a browser (no network, no script or
style from elsewhere).

index.html has, for every series (one machine, one reference), one small
chart per point: the median ratio of each commit to the reference, the
exact interval as a band, a red triangle over each commit whose step from
the commit before is marked slower and a green one under each marked
faster; below, every commit with its hash, date, subject, build and ratios,
and the bisects. Every point has a page of its own with a larger chart and
both builds' times, commit by commit and round by round. A commit's hash,
subject and figures show on hover over its dot (and highlight its row)."""

import argparse
import html
import json
import os
import re
import statistics
import sys
from typing import Any, Dict, List, Optional, Tuple

from . import compare, history
from .history import Cell, SeriesView
from .history_db import Coordinates, Database, DatabaseError

STYLE = """
body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 78em;
       padding: 0 1em; color: #222; background: #fff; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
.meta { color: #555; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; }
.chart { border: 1px solid #ddd; border-radius: 4px; padding: .4em; }
.chart a { color: inherit; text-decoration: none; }
.chart .title { font-size: .85em; margin: 0 0 .2em .3em; }
svg { max-width: 100%; height: auto; }
svg text { font: 11px system-ui, sans-serif; fill: #444; }
svg .grid { stroke: #eee; } svg .one { stroke: #999; stroke-dasharray: 4 3; }
svg .band { fill: #9ec5e8; fill-opacity: .45; stroke: none; }
svg .line { fill: none; stroke: #1f5f99; stroke-width: 1.5; }
svg .pt { fill: #1f5f99; stroke: #fff; stroke-width: 1; cursor: pointer; }
svg .pt.hover { fill: #f0a000; r: 6; }
svg .slower { fill: #c62828; } svg .faster { fill: #2e7d32; }
svg .unbuilt { fill: #999; }
table { border-collapse: collapse; margin: 1em 0; font-size: .9em; }
th, td { border-bottom: 1px solid #e4e4e4; padding: .25em .6em; text-align: left;
         vertical-align: top; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.date { white-space: nowrap; }
tr.hover td { background: #fff3d6; }
code { font-size: .95em; }
.step-slower { color: #c62828; font-weight: 600; }
.step-faster { color: #2e7d32; font-weight: 600; }
"""

SCRIPT = """
(function () {
  function mark(hash, on) {
    document.querySelectorAll('[data-commit="' + hash + '"]').forEach(function (e) {
      e.classList.toggle('hover', on);
    });
  }
  document.querySelectorAll('[data-commit]').forEach(function (e) {
    e.addEventListener('mouseenter', function () { mark(e.dataset.commit, true); });
    e.addEventListener('mouseleave', function () { mark(e.dataset.commit, false); });
  });
})();
"""


def _e(text: Any) -> str:
    return html.escape("" if text is None else str(text), quote=True)


def _fmt(value: Optional[float], pattern: str = "%.3f") -> str:
    return "-" if value is None else pattern % value


def _ticks(low: float, high: float) -> List[float]:
    """Round values between low and high, 3 to 7 of them."""
    span = high - low
    for step in (0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0,
                 10.0, 20.0, 50.0, 100.0):
        if span / step <= 6:
            break
    first = int(low / step + 0.999999) * step
    out = []
    v = first
    while v <= high + 1e-12:
        out.append(round(v, 6))
        v += step
    return out


def chart(v: SeriesView, key: Coordinates, width: int, height: int) -> str:
    """The SVG of one point: x the commits of the series in order, y the
    ratio to the reference."""
    cells = v.cells.get(key, {})
    commits = v.commits
    values: List[float] = [1.0]
    for one in cells.values():
        values += [x for x in (one.median, one.low, one.high) if x is not None]
    low, high = min(values), max(values)
    pad = max((high - low) * 0.08, 0.02)
    low, high = low - pad, high + pad
    left, right, top, bottom = 46, 10, 14, 22
    plot_w, plot_h = width - left - right, height - top - bottom

    def x(i: int) -> float:
        return left + (plot_w * (i + 0.5) / max(len(commits), 1))

    def y(value: float) -> float:
        return top + plot_h * (high - value) / (high - low)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" role="img" data-point="%s" data-low="%r" '
           'data-high="%r">' % (width, height, width, height, _e(history.label(key)),
                                low, high)]
    for t in _ticks(low, high):
        out.append('<g class="tick" data-value="%r"><line class="grid" x1="%d" x2="%d" '
                   'y1="%.2f" y2="%.2f"/><text x="%d" y="%.2f" text-anchor="end" '
                   'dominant-baseline="middle">%s</text></g>' % (
                       t, left, width - right, y(t), y(t), left - 4, y(t),
                       ("%.3f" % t).rstrip("0").rstrip(".")))
    out.append('<line class="one" x1="%d" x2="%d" y1="%.2f" y2="%.2f"/>'
               % (left, width - right, y(1.0), y(1.0)))
    measured = [(i, cells[c["hash"]]) for i, c in enumerate(commits)
                if c["hash"] in cells and cells[c["hash"]].median is not None]
    # The band: each run of neighbouring commits with both bounds.
    runs: List[List[Tuple[int, Cell]]] = []
    for i, cell in measured:
        if cell.low is None or cell.high is None:
            runs.append([])
            continue
        if not runs or not runs[-1] or runs[-1][-1][0] != i - 1:
            runs.append([])
        runs[-1].append((i, cell))
    for run in runs:
        if not run:
            continue
        if len(run) == 1:
            i, cell = run[0]
            out.append('<rect class="band" x="%.2f" width="6" y="%.2f" height="%.2f"/>'
                       % (x(i) - 3, y(cell.high or 0), y(cell.low or 0) - y(cell.high or 0)))
            continue
        upper = ["%.2f,%.2f" % (x(i), y(e.high or 0)) for i, e in run]
        lower = ["%.2f,%.2f" % (x(i), y(e.low or 0)) for i, e in reversed(run)]
        out.append('<path class="band" d="M%s Z"/>' % " L".join(upper + lower))
    if len(measured) > 1:
        out.append('<polyline class="line" points="%s"/>' % " ".join(
            "%.2f,%.2f" % (x(i), y(e.median or 0)) for i, e in measured))
    for i, c in enumerate(commits):
        if c["build_status"] == "failed":
            out.append('<path class="unbuilt" data-unbuilt="%s" d="M%.2f,%.2f l4,-7 '
                       'l4,7 Z"><title>%s %s: does not build</title></path>' % (
                           _e(c["hash"]), x(i) - 4, top + plot_h, _e(c["hash"][:12]),
                           _e(c["subject"])))
    for i, cell in measured:
        c = commits[i]
        tip = "%s %s\n%.3f x the reference, interval [%s, %s], %d rounds" % (
            c["hash"][:12], c["subject"] or "", cell.median or 0, _fmt(cell.low),
            _fmt(cell.high), len(cell.ratios))
        if cell.step:
            tip += "\n%s than the commit before: %.3f x (p = %.3g)" % (
                cell.step, cell.step_ratio or 0, cell.step_p or 0)
            up = cell.step == "slower"
            ty = y(cell.high or cell.median or 0) - 4 if up else \
                y(cell.low or cell.median or 0) + 4
            out.append('<path class="mark %s" data-mark="%s" data-step="%s" '
                       'd="M%.2f,%.2f l5,%d l-10,0 Z"/>' % (
                           cell.step, _e(c["hash"]), cell.step, x(i), ty,
                           -8 if up else 8))
        out.append('<circle class="pt" data-commit="%s" data-ratio="%r" cx="%.2f" '
                   'cy="%.2f" r="3.5"><title>%s</title></circle>' % (
                       _e(c["hash"]), cell.median, x(i), y(cell.median or 0), _e(tip)))
    for i, c in enumerate(commits):
        if len(commits) <= 12 or i in (0, len(commits) - 1):
            out.append('<text x="%.2f" y="%d" text-anchor="middle">%s</text>'
                       % (x(i), height - 6, _e(c["hash"][:7])))
    out.append("</svg>")
    return "".join(out)


def _page(title: str, body: str) -> str:
    return ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            '<title>%s</title><style>%s</style></head><body>%s<script>%s</script>'
            '</body></html>\n' % (_e(title), STYLE, body, SCRIPT))


def point_file(v: SeriesView, key: Coordinates) -> str:
    slug = re.sub(r"[^A-Za-z0-9]+", "-", history.label(key)).strip("-").lower()
    return "series%d-%s.html" % (v.series_id, slug)


def _series_head(v: SeriesView) -> str:
    m = v.machine
    ident = ", ".join("%s %s" % (k, val) for k, val in sorted(v.identity.items())
                      if val is not None)
    ref = next((c for c in v.commits if c["hash"] == v.reference), None)
    return ('<p class="meta">Machine: %s, %s cores, host %s. Reference: <code>%s</code>'
            '%s. %s. A step is marked where the exact Mann-Whitney test between '
            'neighbours, Holm over the points, finds a change beyond %g %%.</p>' % (
                _e(m.get("processor")), _e(m.get("cores")), _e(m.get("hostname")),
                _e(v.reference[:12]), (" " + _e(ref["subject"])) if ref else "",
                _e(ident), v.max_slowdown * 100))


def _cell_text(c: Any, cell: Optional[Cell]) -> str:
    if c["build_status"] == "failed":
        return "does not build"
    if cell is None or cell.median is None:
        return "-"
    text = "%.3f [%s, %s]" % (cell.median, _fmt(cell.low), _fmt(cell.high))
    if cell.step:
        text += ' <span class="step-%s">%s</span>' % (cell.step, cell.step.upper())
    return text


def _commit_table(v: SeriesView, keys: List[Coordinates]) -> str:
    rows = ['<table class="commits"><tr><th>#</th><th>commit</th><th>date</th>'
            '<th>subject</th>%s</tr>' % "".join(
                "<th>%s</th>" % _e(history.label(k)) for k in keys)]
    for i, c in enumerate(v.commits, 1):
        rows.append('<tr data-commit="%s" id="c-%s"><td class="num">%d</td><td><code '
                    'title="%s">%s</code></td><td class="date">%s</td><td>%s</td>%s</tr>' % (
                        _e(c["hash"]), _e(c["hash"]), i, _e(c["hash"]),
                        _e(c["hash"][:12]), _e((c["date"] or "")[:10]),
                        _e(c["subject"]), "".join(
                            "<td>%s</td>" % _cell_text(c, v.cells[k].get(c["hash"]))
                            for k in keys)))
    rows.append("</table>")
    return "".join(rows)


def _median(values: List[float]) -> Optional[float]:
    return statistics.median(values) if values else None


def point_page(v: SeriesView, key: Coordinates) -> str:
    cells = v.cells[key]
    body = ['<p><a href="index.html">All points</a></p><h1>%s</h1>'
            % _e(history.label(key)), _series_head(v),
            '<div class="chart">%s</div>' % chart(v, key, 900, 320)]
    body.append('<h2>Commits</h2><table class="times"><tr><th>#</th><th>commit</th>'
                '<th>subject</th><th>rounds</th><th>median ms</th><th>reference '
                'median ms</th><th>ratio [95 % interval]</th><th>step</th></tr>')
    for i, c in enumerate(v.commits, 1):
        cell = cells.get(c["hash"])
        step = ""
        if cell is not None and cell.step_ratio is not None:
            badge = ' <span class="step-%s">%s</span>' % (
                cell.step, cell.step.upper()) if cell.step else ""
            step = "%.3f x%s" % (cell.step_ratio, badge)
        body.append('<tr data-commit="%s"><td class="num">%d</td><td><code>%s</code>'
                    '</td><td>%s</td><td class="num">%s</td><td class="num">%s</td>'
                    '<td class="num">%s</td><td>%s</td><td>%s</td></tr>' % (
                        _e(c["hash"]), i, _e(c["hash"][:12]), _e(c["subject"]),
                        len(cell.ratios) if cell else 0,
                        _fmt(_median(cell.new_ms) if cell else None, "%.2f"),
                        _fmt(_median(cell.old_ms) if cell else None, "%.2f"),
                        _cell_text(c, cell), step))
    body.append("</table><h2>Rounds</h2><table class=\"rounds\"><tr><th>commit</th>"
                "<th>round</th><th>ms</th><th>reference ms</th><th>ratio</th></tr>")
    for c in v.commits:
        cell = cells.get(c["hash"])
        if cell is None:
            continue
        for k, (a, b) in enumerate(zip(cell.new_ms, cell.old_ms), 1):
            body.append('<tr data-commit="%s"><td><code>%s</code></td><td class="num">'
                        '%d</td><td class="num">%.2f</td><td class="num">%.2f</td>'
                        '<td class="num">%.3f</td></tr>' % (
                            _e(c["hash"]), _e(c["hash"][:12]), k, a, b, a / b))
    body.append("</table>")
    return _page("%s: history" % history.label(key), "".join(body))


def _bisects(db: Database) -> str:
    rows = db.rows("SELECT * FROM bisects ORDER BY id")
    if not rows:
        return ""
    out = ['<h2>Bisects</h2><table class="bisects"><tr><th>good</th><th>bad</th>'
           '<th>threshold</th><th>started</th><th>result</th><th>steps</th></tr>']
    for b in rows:
        steps = db.rows("SELECT * FROM bisect_steps WHERE bisect_id = ? ORDER BY step",
                        (b["id"],))
        out.append("<tr><td><code>%s</code></td><td><code>%s</code></td><td>%g %%</td>"
                   "<td>%s</td><td>%s</td><td>%s</td></tr>" % (
                       _e(b["good"][:12]), _e(b["bad"][:12]),
                       (b["max_slowdown"] or 0) * 100, _e(b["started"]),
                       _e(b["result"] or "not finished"), "<br>".join(
                           "%d. <code>%s</code> %s%s" % (
                               s["step"], _e(s["commit_hash"][:12]), _e(s["verdict"]),
                               (": " + _e("; ".join(json.loads(s["moved"] or "[]"))))
                               if json.loads(s["moved"] or "[]") else "")
                           for s in steps)))
    out.append("</table>")
    return "".join(out)


def publish(db: Database, folder: str, max_slowdown: Optional[float]) -> List[str]:
    """Writes the site; returns the files written."""
    os.makedirs(folder, exist_ok=True)
    views = [history.view(db, s, max_slowdown) for s in db.all_series()]
    body = ["<h1>Speed over the commits</h1><p class=\"meta\">Each chart is one point "
            "of the grid: every commit's time as a ratio to the reference build "
            "measured in the same rounds (median over the rounds, the band the "
            "exact 95 % Wilcoxon interval). Above 1 is slower. Hover over a dot for "
            "its commit; a chart opens its point's page.</p>"]
    files: Dict[str, str] = {}
    if not views:
        body.append("<p>The database holds no measured commit yet.</p>")
    for v in views:
        body.append("<h2>Series %d: against <code>%s</code></h2>" % (
            v.series_id, _e(v.reference[:12])))
        body.append(_series_head(v))
        body.append('<div class="charts">')
        for key in v.points:
            name = point_file(v, key)
            files[name] = point_page(v, key)
            body.append('<div class="chart"><a href="%s"><p class="title">%s</p>%s</a>'
                        '</div>' % (_e(name), _e(history.label(key)),
                                    chart(v, key, 360, 170)))
        body.append("</div>")
        body.append(_commit_table(v, v.points))
    body.append(_bisects(db))
    files["index.html"] = _page("vantor: speed over the commits", "".join(body))
    for name, text in files.items():
        path = os.path.join(folder, name)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
    return sorted(files)


def main(argv: List[str], root: str) -> int:
    parser = argparse.ArgumentParser(prog="vantor_sweep publish",
                                     description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", default=history.DEFAULT_DB, metavar="FILE",
                        help="the history database (default: %s)" % history.DEFAULT_DB)
    parser.add_argument("--html", required=True, metavar="DIR",
                        help="the folder the site is written to")
    parser.add_argument("--max-slowdown", type=compare.percentage, default=None,
                        metavar="P%", help="the step a mark needs (default: the one "
                        "the series' last history used)")
    args = parser.parse_args(argv)
    try:
        with Database(args.db, writer=False) as db:
            files = publish(db, args.html, args.max_slowdown)
    except DatabaseError as e:
        print("publish: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("publish: cannot write %s: %s" % (getattr(e, "filename", None) or args.html,
                                                e.strerror or e), file=sys.stderr)
        return 3
    print("publish: %d pages in %s" % (len(files), os.path.abspath(args.html)),
          file=sys.stderr)
    return 0
