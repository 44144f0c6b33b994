# SPDX-License-Identifier: BSD-3-Clause
"""history, bisect and publish end to end, on a clone of this repository
with commits of its own on top: two that change only a comment, one that
makes vantor_sse's kernel about 1.3 x slower (three block products in ten
are computed twice), one that reverts it, and on a side branch one that
does not build and one that repairs it. The commits are built once for the
module (only vantor_sse and vantor_gen) and reused by every test."""

import json
import os
import signal
import sqlite3
import statistics
import subprocess
import time

import pytest

import chromium
from conftest import ROOT, SWEEP

# Rounds a commit: on a loaded machine one round's ratio of an A/A pair may
# be 0.7 or 1.4, and rounds cost little (two runs of some 45 ms).
ROUNDS = 40
GRID = ["--programs", "vantor_sse", "--n", "1024", "--threads", "1", "--block", "64",
        "--warmup", "1", "--repeat", str(ROUNDS), "--max-slowdown", "5%"]

SLOW = '''
// Slower on purpose, for the history's tests: three calls in ten compute
// their product twice, into a scratch block.
void sse_tile_kernel(const matrix_block* a, const matrix_block* b,
                     matrix_block* c) {
  static thread_local unsigned calls = 0;
  static thread_local std::vector<float> scratch;
  if (calls++ % 10 < 3) {
    scratch.assign(c->data, c->data + c->width * c->height);
    matrix_block s = *c;
    s.data = scratch.data();
    tile_kernel_once(a, b, &s);
    asm volatile("" : : "r"(scratch.data()) : "memory");
  }
  tile_kernel_once(a, b, c);
}
'''
KERNEL = os.path.join("kernel_sse", "sse_tile_kernel.cpp")
HEAD = ("void sse_tile_kernel(const matrix_block* a, const matrix_block* b,\n"
        "                     matrix_block* c) {")


def _git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org")
    return subprocess.run(["git", "-C", str(repo)] + list(args), check=True, env=env,
                          capture_output=True, text=True).stdout.strip()


def _edit(repo, change, subject):
    path = os.path.join(str(repo), KERNEL)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(change(text))
    _git(repo, "commit", "-qam", subject)
    return _git(repo, "rev-parse", "HEAD")


def _slow(text):
    assert HEAD in text, "the kernel's definition moved: update the test's patch"
    text = text.replace(HEAD, HEAD.replace("void sse_tile_kernel(",
                                           "static void tile_kernel_once("))
    return text.replace("#include <cstdint>", "#include <cstdint>\n#include <vector>",
                        1) + SLOW


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    """{name: hash} of the clone's commits: base (this checkout's HEAD), a1
    and c1 (comments), c2 (slower), c3 (c2 reverted); b1 (does not build)
    and b2 (repaired) on a branch from c3."""
    if subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"],
                      capture_output=True).returncode != 0:
        pytest.skip("%s is not a git checkout: the history tests need one" % ROOT)
    clone = tmp_path_factory.mktemp("repo") / "vantor"
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", ROOT, str(clone)],
                   check=True)
    head = _git(ROOT, "rev-parse", "HEAD")
    _git(clone, "checkout", "-q", "-b", "history-test", head)
    c = {"base": head, "dir": str(clone)}
    c["a1"] = _edit(clone, lambda t: t.replace("\n", "\n// A comment.\n", 1),
                    "kernel_sse: a comment")
    c["c1"] = _edit(clone, lambda t: t.replace("\n", "\n// Another comment.\n", 1),
                    "kernel_sse: another comment")
    c["c2"] = _edit(clone, _slow, "kernel_sse: three products in ten twice")
    _git(clone, "revert", "--no-edit", "HEAD")
    c["c3"] = _git(clone, "rev-parse", "HEAD")
    c["b1"] = _edit(clone, lambda t: t + "\nthis does not compile\n", "kernel_sse: broken")
    _git(clone, "revert", "--no-edit", "HEAD")
    c["b2"] = _git(clone, "rev-parse", "HEAD")
    return c


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    """The build cache and the input cache the module shares."""
    base = tmp_path_factory.mktemp("history")
    return {"builds": str(base / "builds"), "inputs": str(base / "inputs"),
            "base": base}


def history(repo, places, db, *args, command="history", timeout=600):
    return subprocess.run(
        ["/usr/bin/python3", SWEEP, command, "--db", str(db), "--repo", repo["dir"],
         "--build-cache", places["builds"], "--jobs", "4", "--cache", places["inputs"]]
        + list(args), capture_output=True, text=True, timeout=timeout,
        stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


def marked(stdout):
    """{short hash: SLOWER or FASTER} of the history's step lines."""
    out = {}
    for line in stdout.splitlines():
        words = line.split()
        if line.startswith("history: ") and words[1] in ("SLOWER", "FASTER"):
            out[words[2]] = words[1]
    return out


def _db(path):
    conn = sqlite3.connect(str(path))
    conn.row_factory = sqlite3.Row
    return conn


@pytest.fixture(scope="module")
def slow_histories(repo, places):
    """Two histories of c1..c3 (reference c1), each in its own database."""
    out = []
    for run in (1, 2):
        db = places["base"] / ("slow-%d.sqlite" % run)
        r = history(repo, places, db, "--commits", "%s..%s" % (repo["a1"], repo["c3"]),
                    *GRID)
        out.append((db, r))
    return out


def test_history_marks_the_slow_commit_and_the_one_after_it(repo, slow_histories):
    for db, r in slow_histories:
        assert r.returncode == 0, r.stdout + r.stderr
        assert marked(r.stdout) == {repo["c2"][:12]: "SLOWER",
                                    repo["c3"][:12]: "FASTER"}, r.stdout + r.stderr
        # A progress line per commit and per round.
        for name in ("c1", "c2", "c3"):
            assert "] %s " % repo[name][:12] in r.stderr
        assert r.stderr.count("round %d of %d" % (ROUNDS, ROUNDS)) == 3
        conn = _db(db)
        rows = conn.execute("SELECT r.commit_hash, COUNT(*) FROM rounds r JOIN times t "
                            "ON t.round_id = r.id GROUP BY r.commit_hash").fetchall()
        assert {h: k for h, k in rows} == {repo[n]: ROUNDS for n in ("c1", "c2", "c3")}
        series = conn.execute("SELECT * FROM series").fetchall()
        assert len(series) == 1 and series[0]["reference"] == repo["c1"]
        info = conn.execute("SELECT * FROM commits WHERE hash = ?", (repo["c2"],)).fetchone()
        assert info["parent"] == repo["c1"] and info["build_status"] == "built"
        assert info["subject"] == "kernel_sse: three products in ten twice"
        assert conn.execute("SELECT value FROM meta WHERE key = 'schema_version'"
                            ).fetchone()[0] == "1"
        # The slow commit's times are about 1.3 x the reference's.
        ratios = [a / b for a, b in conn.execute(
            "SELECT new_ms, old_ms FROM times t JOIN rounds r ON r.id = t.round_id "
            "WHERE r.commit_hash = ?", (repo["c2"],))]
        assert 1.15 < statistics.median(ratios) < 1.6


def test_history_of_commits_that_change_only_comments_marks_nothing(repo, places):
    for run in range(3):
        db = places["base"] / ("aa-%d.sqlite" % run)
        r = history(repo, places, db, "--commits", "%s..%s" % (repo["base"], repo["c1"]),
                    *GRID)
        assert r.returncode == 0, r.stdout + r.stderr
        assert marked(r.stdout) == {}, r.stdout + r.stderr
        assert "| %s |" % repo["c1"][:12] in r.stdout


def test_history_keeps_what_is_there_and_adds_commits(repo, places, slow_histories):
    db, _ = slow_histories[0]
    before = _db(db).execute("SELECT COUNT(*) FROM rounds").fetchone()[0]
    r = history(repo, places, db, "--commits", "%s..%s" % (repo["a1"], repo["c3"]), *GRID)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr.count("measured before (%d rounds), kept" % ROUNDS) == 3
    assert _db(db).execute("SELECT COUNT(*) FROM rounds").fetchone()[0] == before
    assert marked(r.stdout) == {repo["c2"][:12]: "SLOWER", repo["c3"][:12]: "FASTER"}


def test_a_commit_that_does_not_build_is_recorded_and_skipped(repo, places):
    db = places["base"] / "broken.sqlite"
    r = history(repo, places, db, "--commits", "%s..%s" % (repo["c3"], repo["b2"]),
                "--reference", repo["c3"], *GRID)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "%s does not build; skipped" % repo["b1"][:12] in r.stderr
    conn = _db(db)
    status = dict(conn.execute("SELECT hash, build_status FROM commits"))
    assert status[repo["b1"]] == "failed" and status[repo["b2"]] == "built"
    log = conn.execute("SELECT build_log FROM commits WHERE hash = ?",
                       (repo["b1"],)).fetchone()[0]
    assert "does not compile" in log or "error" in log
    assert conn.execute("SELECT COUNT(*) FROM rounds WHERE commit_hash = ?",
                        (repo["b1"],)).fetchone()[0] == 0
    assert "| %s | kernel_sse: broken | does not build |" % repo["b1"][:12] in r.stdout
    # The failure is kept in the cache: the second time it is not built again.
    again = history(repo, places, db, "--commits", "%s..%s" % (repo["c3"], repo["b2"]),
                    "--reference", repo["c3"], *GRID)
    assert "does not build (as before)" in again.stderr, again.stderr


def test_a_killed_history_leaves_whole_rounds_and_goes_on(repo, places):
    db = places["base"] / "killed.sqlite"
    grid = GRID[:7] + ["64", "32"] + GRID[8:]
    args = ["/usr/bin/python3", SWEEP, "history", "--db", str(db), "--repo", repo["dir"],
            "--build-cache", places["builds"], "--jobs", "4", "--cache", places["inputs"],
            "--commits", "%s..%s" % (repo["a1"], repo["c1"])] + grid
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 300
        for line in proc.stderr:
            if "round 3 of %d" % ROUNDS in line or time.monotonic() > deadline:
                break
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stderr.close()
    conn = _db(db)
    per_round = conn.execute("SELECT r.id, COUNT(t.point_id) FROM rounds r LEFT JOIN "
                             "times t ON t.round_id = r.id GROUP BY r.id").fetchall()
    assert 3 <= len(per_round) < ROUNDS
    assert all(k == 2 for _, k in per_round), per_round
    conn.close()
    r = history(repo, places, db, "--commits", "%s..%s" % (repo["a1"], repo["c1"]), *grid)
    assert r.returncode == 0, r.stdout + r.stderr
    numbers = [n for n, in _db(db).execute(
        "SELECT number FROM rounds WHERE commit_hash = ? ORDER BY number", (repo["c1"],))]
    assert numbers == list(range(1, ROUNDS + 1))


def test_a_second_writer_is_refused_with_one_line(repo, places, slow_histories):
    import fcntl
    db, _ = slow_histories[1]
    with open(str(db) + ".lock", "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        r = history(repo, places, db, "--commits", "%s..%s" % (repo["a1"], repo["c3"]),
                    *GRID)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and "being written by another" in r.stderr, r.stderr


@pytest.mark.parametrize("content,why", [
    (b"not a database at all, just some text\n" * 40, "is not a history database"),
    (None, "schema version 99"),
])
def test_a_file_that_is_not_this_database_is_refused(repo, places, tmp_path, content, why):
    db = tmp_path / "other.sqlite"
    if content is None:
        conn = sqlite3.connect(str(db))
        conn.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        conn.execute("INSERT INTO meta VALUES ('schema_version', '99')")
        conn.commit()
        conn.close()
    else:
        db.write_bytes(content)
    r = history(repo, places, db, "--commits", "%s..%s" % (repo["a1"], repo["c1"]), *GRID)
    assert r.returncode == 2 and why in r.stderr and r.stderr.count("\n") == 1, r.stderr
    html = tmp_path / "site"
    p = subprocess.run(["/usr/bin/python3", SWEEP, "publish", "--db", str(db), "--html",
                        str(html)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and why in p.stderr, p.stderr


def test_bisect_names_the_slow_commit(repo, places):
    db = places["base"] / "bisect.sqlite"
    r = history(repo, places, db, "--good", repo["a1"], "--bad", repo["c2"], *GRID,
                command="bisect")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1, r.stdout
    assert lines[0].startswith("bisect: first slower commit: %s kernel_sse: three "
                               "products in ten twice: vantor_sse N=1024 threads=1 "
                               "width=64: " % repo["c2"]), lines
    conn = _db(db)
    steps = conn.execute("SELECT commit_hash, verdict FROM bisect_steps ORDER BY step"
                         ).fetchall()
    assert [tuple(s) for s in steps] == [(repo["c2"], "slower"), (repo["c1"], "not slower")]
    result = conn.execute("SELECT result FROM bisects").fetchone()[0]
    assert result.startswith(repo["c2"])
    # Each step's rounds are in the series against the good commit.
    assert conn.execute("SELECT reference FROM series").fetchone()[0] == repo["a1"]
    assert conn.execute("SELECT COUNT(DISTINCT commit_hash) FROM rounds").fetchone()[0] == 2


def test_bisect_refuses_a_bad_commit_that_is_not_slower(repo, places):
    r = history(repo, places, places["base"] / "bisect-aa.sqlite", "--good", repo["a1"],
                "--bad", repo["c1"], *GRID, command="bisect")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "bisect: %s is not slower than %s by more than 5%%" % (
        repo["c1"][:12], repo["a1"][:12]) in r.stderr


# The chart points the page draws: every dot with its commit, its ratio and
# its height mapped back through the chart's own ticks, and the marks.
CHARTS = r"""
(function () {
  return [...document.querySelectorAll('svg[data-point]')].map(function (svg) {
    var ticks = [...svg.querySelectorAll('g.tick')].map(function (g) {
      var box = g.querySelector('line').getBoundingClientRect();
      return [parseFloat(g.dataset.value), box.top + box.height / 2];
    });
    return {
      point: svg.dataset.point, ticks: ticks,
      dots: [...svg.querySelectorAll('circle.pt')].map(function (c) {
        var box = c.getBoundingClientRect();
        return {commit: c.dataset.commit, ratio: parseFloat(c.dataset.ratio),
                y: box.top + box.height / 2, title: c.querySelector('title').textContent};
      }),
      marks: [...svg.querySelectorAll('path.mark')].map(function (m) {
        return [m.dataset.mark, m.dataset.step];
      }),
      unbuilt: [...svg.querySelectorAll('[data-unbuilt]')].map(function (u) {
        return u.dataset.unbuilt;
      }),
      rows: [...document.querySelectorAll('tr[data-commit]')].length,
      links: [...document.querySelectorAll('a[href]')].map(function (a) {
        return a.getAttribute('href');
      })
    };
  });
})()
"""


def _expected(db):
    """{point label: {commit: median ratio}} straight from the paired times."""
    out = {}
    conn = _db(db)
    for row in conn.execute(
            "SELECT p.program, p.n, p.threads, p.width, r.commit_hash, t.new_ms, "
            "t.old_ms FROM times t JOIN rounds r ON r.id = t.round_id JOIN points p "
            "ON p.id = t.point_id"):
        name = "%s N=%d threads=%d width=%d" % tuple(row)[:4]
        out.setdefault(name, {}).setdefault(row[4], []).append(row[5] / row[6])
    return {k: {c: statistics.median(v) for c, v in d.items()} for k, d in out.items()}


def _check_charts(charts, expected, commits, marks, unbuilt=()):
    assert charts
    for chart in charts:
        want = expected[chart["point"]]
        assert [d["commit"] for d in chart["dots"]] == [c for c in commits if c in want]
        # The height of each dot, read back through two ticks, is its ratio.
        (v0, y0), (v1, y1) = chart["ticks"][0], chart["ticks"][-1]
        span = max(want.values()) - min(list(want.values()) + [1.0])
        for d in chart["dots"]:
            assert d["ratio"] == pytest.approx(want[d["commit"]], rel=1e-9)
            drawn = v0 + (d["y"] - y0) * (v1 - v0) / (y1 - y0)
            assert drawn == pytest.approx(d["ratio"], abs=0.02 * max(span, 0.1)), chart
            assert d["commit"][:12] in d["title"]
        assert sorted(map(tuple, chart["marks"])) == sorted(marks)
        assert sorted(chart["unbuilt"]) == sorted(unbuilt)


def test_the_published_site_shows_every_commit_without_a_console_error(
        repo, places, slow_histories, tmp_path):
    if chromium.find() is None:
        pytest.skip("chromium is not installed: the published pages are not checked")
    db, _ = slow_histories[0]
    site = tmp_path / "site"
    r = subprocess.run(["/usr/bin/python3", SWEEP, "publish", "--db", str(db), "--html",
                        str(site)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    # Self-contained: nothing is fetched from anywhere.
    for name in os.listdir(str(site)):
        text = (site / name).read_text()
        assert "http://" not in text.replace('xmlns="http://www.w3.org/2000/svg"', "")
        assert "https://" not in text and " src=" not in text
    commits = [repo[n] for n in ("c1", "c2", "c3")]
    marks = [(repo["c2"], "slower"), (repo["c3"], "faster")]
    expected = _expected(db)
    browser = chromium.Browser()
    try:
        charts, errors = browser.load(str(site / "index.html"), CHARTS)
        assert errors == []
        _check_charts(charts, expected, commits, marks)
        assert charts[0]["rows"] == 3
        pages = sorted(set(h for h in charts[0]["links"] if h.endswith(".html")))
        assert len(pages) == len(expected)
        for page in pages:
            charts, errors = browser.load(str(site / page), CHARTS)
            assert errors == [], page
            _check_charts(charts, expected, commits, marks)
            # Both builds' times, round by round, and a row per commit.
            assert charts[0]["rows"] == 3 + 3 * ROUNDS
    finally:
        browser.close()


def test_the_site_shows_a_commit_that_does_not_build(repo, places, tmp_path):
    if chromium.find() is None:
        pytest.skip("chromium is not installed: the published pages are not checked")
    db = places["base"] / "broken.sqlite"
    if not os.path.exists(str(db)):
        r = history(repo, places, db, "--commits", "%s..%s" % (repo["c3"], repo["b2"]),
                    "--reference", repo["c3"], *GRID)
        assert r.returncode == 0, r.stderr
    site = tmp_path / "site"
    subprocess.run(["/usr/bin/python3", SWEEP, "publish", "--db", str(db), "--html",
                    str(site)], check=True, capture_output=True, timeout=120)
    browser = chromium.Browser()
    try:
        charts, errors = browser.load(str(site / "index.html"), CHARTS)
    finally:
        browser.close()
    assert errors == []
    _check_charts(charts, _expected(db), [repo["b2"]], [], unbuilt=[repo["b1"]])
    assert "does not build" in (site / "index.html").read_text()
    assert json.loads(json.dumps(charts))[0]["rows"] == 2
