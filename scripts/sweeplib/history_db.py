# SPDX-License-Identifier: BSD-3-Clause
"""The history's database: one SQLite file (default history.sqlite) that
`history` and `bisect` write and `publish` reads.

A series is what may be drawn as one line: the points measured on one
machine (processor, cores, host name), against one reference commit, with
one set of values, seed, shape, pin set and VANTOR_ISA. Results of another
machine or reference go into another series and are never mixed into it.
Every round of a run is written in one transaction, so a run killed
mid-commit leaves only whole rounds; one writer at a time holds the lock
file FILE.lock (a second one is refused with one line), and readers never
wait for it (write-ahead log).

The schema (version SCHEMA_VERSION, in the meta table):

  meta(key, value)                  schema_version, created
  machines(id, identity, fingerprint)   identity: the JSON of processor,
                                    cores and host name; fingerprint: the
                                    sweep's whole machine record
  commits(hash, parent, depth, date, subject, build_status, build_log,
          built_at)                 depth: first-parent ancestors, the order
                                    of a series; build_status built or failed
  series(id, machine_id, reference, identity, max_slowdown)
  points(id, series_id, program, n, threads, width, ranks)
  runs(id, series_id, commit_hash, kind, started, finished, argv,
       provenance, status)          kind history or bisect; status running,
                                    done or refused
  run_points(run_id, point_id, verdict, old_verdict, message)
  rounds(id, run_id, commit_hash, number, name, started, seconds,
         load_before, load_after)   number: 1, 2, ... over every run of the
                                    commit in its series
  times(round_id, point_id, new_ms, old_ms, new_first)   the paired times of
                                    the commit's build (new) and the
                                    reference's (old) in one round
  bisects(id, machine_id, good, bad, max_slowdown, started, finished,
          result)
  bisect_steps(bisect_id, step, commit_hash, run_id, verdict, moved)
"""

import fcntl
import json
import os
import sqlite3
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

SCHEMA_VERSION = 1

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS machines (
  id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, fingerprint TEXT);
CREATE TABLE IF NOT EXISTS commits (
  hash TEXT PRIMARY KEY, parent TEXT, depth INTEGER, date TEXT, subject TEXT,
  build_status TEXT, build_log TEXT, built_at TEXT);
CREATE TABLE IF NOT EXISTS series (
  id INTEGER PRIMARY KEY, machine_id INTEGER NOT NULL REFERENCES machines(id),
  reference TEXT NOT NULL REFERENCES commits(hash), identity TEXT NOT NULL,
  max_slowdown REAL, UNIQUE (machine_id, reference, identity));
CREATE TABLE IF NOT EXISTS points (
  id INTEGER PRIMARY KEY, series_id INTEGER NOT NULL REFERENCES series(id),
  program TEXT NOT NULL, n INTEGER NOT NULL, threads INTEGER NOT NULL,
  width INTEGER NOT NULL, ranks INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS one_point ON points
  (series_id, program, n, threads, width, IFNULL(ranks, 0));
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY, series_id INTEGER NOT NULL REFERENCES series(id),
  commit_hash TEXT NOT NULL REFERENCES commits(hash), kind TEXT NOT NULL,
  started TEXT, finished TEXT, argv TEXT, provenance TEXT, status TEXT);
CREATE TABLE IF NOT EXISTS run_points (
  run_id INTEGER NOT NULL REFERENCES runs(id),
  point_id INTEGER NOT NULL REFERENCES points(id),
  verdict TEXT, old_verdict TEXT, message TEXT, PRIMARY KEY (run_id, point_id));
CREATE TABLE IF NOT EXISTS rounds (
  id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id),
  commit_hash TEXT NOT NULL, number INTEGER NOT NULL, name TEXT, started TEXT,
  seconds REAL, load_before TEXT, load_after TEXT);
CREATE TABLE IF NOT EXISTS times (
  round_id INTEGER NOT NULL REFERENCES rounds(id),
  point_id INTEGER NOT NULL REFERENCES points(id),
  new_ms REAL NOT NULL, old_ms REAL NOT NULL, new_first INTEGER,
  PRIMARY KEY (round_id, point_id));
CREATE TABLE IF NOT EXISTS bisects (
  id INTEGER PRIMARY KEY, machine_id INTEGER REFERENCES machines(id),
  good TEXT NOT NULL, bad TEXT NOT NULL, max_slowdown REAL, started TEXT,
  finished TEXT, result TEXT);
CREATE TABLE IF NOT EXISTS bisect_steps (
  bisect_id INTEGER NOT NULL REFERENCES bisects(id), step INTEGER NOT NULL,
  commit_hash TEXT NOT NULL, run_id INTEGER REFERENCES runs(id), verdict TEXT,
  moved TEXT, PRIMARY KEY (bisect_id, step));
CREATE INDEX IF NOT EXISTS rounds_by_commit ON rounds (commit_hash, run_id);
"""

# A point's coordinates in a series: program, n, threads, width, ranks.
Coordinates = Tuple[str, int, int, int, Optional[int]]


class DatabaseError(RuntimeError):
    """A database that cannot be used; str() is the one line why."""


def _json(value: Any) -> str:
    return json.dumps(value, sort_keys=True)


class Database:
    """An open history database. Readers open it with writer=False; a
    writer holds FILE.lock until close()."""

    def __init__(self, path: str, writer: bool) -> None:
        self.path = path
        self._lock: Optional[int] = None
        if writer:
            self._take_lock()
        elif not os.path.exists(path):
            raise DatabaseError("%s: no such database" % path)
        try:
            self.conn = sqlite3.connect(path, timeout=30.0, isolation_level=None)
            self.conn.row_factory = sqlite3.Row
            self.conn.execute("PRAGMA foreign_keys = ON")
            if writer:
                self.conn.execute("PRAGMA journal_mode = WAL")
                self.conn.executescript(SCHEMA)
                with self.transaction():
                    self._version(create=True)
            else:
                self._version(create=False)
        except sqlite3.DatabaseError as e:
            self.close()
            raise DatabaseError("%s is not a history database: %s" % (path, e))

    def _take_lock(self) -> None:
        folder = os.path.dirname(os.path.abspath(self.path))
        try:
            os.makedirs(folder, exist_ok=True)
            fd = os.open(self.path + ".lock", os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as e:
            raise DatabaseError("cannot open %s.lock: %s" % (self.path, e.strerror or e))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            holder = os.pread(fd, 64, 0).decode(errors="replace").strip()
            os.close(fd)
            raise DatabaseError("%s is being written by another history or bisect "
                                "(%s); run again when it has ended"
                                % (self.path, holder or "process unknown"))
        os.ftruncate(fd, 0)
        os.pwrite(fd, ("pid %d\n" % os.getpid()).encode(), 0)
        self._lock = fd

    def _version(self, create: bool) -> None:
        try:
            row = self.conn.execute(
                "SELECT value FROM meta WHERE key = 'schema_version'").fetchone()
        except sqlite3.OperationalError:
            row = None
        if row is None and create:
            self.conn.execute("INSERT INTO meta VALUES ('schema_version', ?)",
                              (str(SCHEMA_VERSION),))
            self.conn.execute("INSERT INTO meta VALUES ('created', datetime('now'))")
            return
        if row is None:
            raise DatabaseError("%s is not a history database (no schema version)"
                                % self.path)
        if row[0] != str(SCHEMA_VERSION):
            raise DatabaseError("%s has schema version %s; this sweep reads version %d"
                                % (self.path, row[0], SCHEMA_VERSION))

    def close(self) -> None:
        conn = getattr(self, "conn", None)
        if conn is not None:
            conn.close()
            self.conn = None  # type: ignore[assignment]
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    class _Transaction:
        def __init__(self, conn: sqlite3.Connection) -> None:
            self.conn = conn

        def __enter__(self) -> sqlite3.Connection:
            self.conn.execute("BEGIN IMMEDIATE")
            return self.conn

        def __exit__(self, kind: Any, *rest: Any) -> None:
            self.conn.execute("COMMIT" if kind is None else "ROLLBACK")

    def transaction(self) -> "_Transaction":
        """BEGIN IMMEDIATE ... COMMIT, rolled back on an exception."""
        return Database._Transaction(self.conn)

    # Writing.

    def machine(self, identity: Dict[str, Any], fingerprint: Dict[str, Any]) -> int:
        with self.transaction() as c:
            c.execute("INSERT OR IGNORE INTO machines (identity, fingerprint) "
                      "VALUES (?, ?)", (_json(identity), _json(fingerprint)))
            c.execute("UPDATE machines SET fingerprint = ? WHERE identity = ?",
                      (_json(fingerprint), _json(identity)))
            return int(c.execute("SELECT id FROM machines WHERE identity = ?",
                                 (_json(identity),)).fetchone()[0])

    def add_commit(self, info: Dict[str, Any]) -> None:
        with self.transaction() as c:
            c.execute("INSERT OR IGNORE INTO commits (hash, parent, depth, date, "
                      "subject) VALUES (?, ?, ?, ?, ?)",
                      (info["hash"], info["parent"], info["depth"], info["date"],
                       info["subject"]))

    def set_build(self, commit: str, status: str, log: Optional[str], when: str) -> None:
        with self.transaction() as c:
            c.execute("UPDATE commits SET build_status = ?, build_log = ?, built_at = ? "
                      "WHERE hash = ?", (status, log, when, commit))

    def series(self, machine_id: int, reference: str, identity: Dict[str, Any],
               max_slowdown: Optional[float]) -> int:
        with self.transaction() as c:
            c.execute("INSERT OR IGNORE INTO series (machine_id, reference, identity) "
                      "VALUES (?, ?, ?)", (machine_id, reference, _json(identity)))
            row = c.execute("SELECT id FROM series WHERE machine_id = ? AND "
                            "reference = ? AND identity = ?",
                            (machine_id, reference, _json(identity))).fetchone()
            if max_slowdown is not None:
                c.execute("UPDATE series SET max_slowdown = ? WHERE id = ?",
                          (max_slowdown, row[0]))
            return int(row[0])

    def point_id(self, c: sqlite3.Connection, series_id: int, key: Coordinates) -> int:
        c.execute("INSERT OR IGNORE INTO points (series_id, program, n, threads, "
                  "width, ranks) VALUES (?, ?, ?, ?, ?, ?)", (series_id,) + key)
        row = c.execute("SELECT id FROM points WHERE series_id = ? AND program = ? "
                        "AND n = ? AND threads = ? AND width = ? AND ranks IS ?",
                        (series_id,) + key).fetchone()
        return int(row[0])

    def start_run(self, series_id: int, commit: str, kind: str, started: str,
                  argv: Sequence[str], provenance: Dict[str, Any]) -> int:
        with self.transaction() as c:
            cur = c.execute("INSERT INTO runs (series_id, commit_hash, kind, started, "
                            "argv, provenance, status) VALUES (?, ?, ?, ?, ?, ?, "
                            "'running')", (series_id, commit, kind, started,
                                           _json(list(argv)), _json(provenance)))
            return int(cur.lastrowid or 0)

    def add_round(self, run_id: int, series_id: int, commit: str, name: str,
                  started: str, seconds: Optional[float], load: Tuple[Any, Any],
                  times: Sequence[Tuple[Coordinates, float, float, Optional[bool]]]
                  ) -> int:
        """One whole round of a run: its paired times, in one transaction.
        Returns the round's number over the commit's runs in the series."""
        with self.transaction() as c:
            number = 1 + int(c.execute(
                "SELECT COUNT(*) FROM rounds JOIN runs ON runs.id = rounds.run_id "
                "WHERE runs.series_id = ? AND rounds.commit_hash = ?",
                (series_id, commit)).fetchone()[0])
            cur = c.execute("INSERT INTO rounds (run_id, commit_hash, number, name, "
                            "started, seconds, load_before, load_after) VALUES "
                            "(?, ?, ?, ?, ?, ?, ?, ?)",
                            (run_id, commit, number, name, started, seconds,
                             _json(load[0]), _json(load[1])))
            round_id = cur.lastrowid
            for key, new_ms, old_ms, new_first in times:
                pid = self.point_id(c, series_id, key)
                c.execute("INSERT INTO times VALUES (?, ?, ?, ?, ?)",
                          (round_id, pid, new_ms, old_ms,
                           None if new_first is None else int(new_first)))
            return number

    def finish_run(self, run_id: int, series_id: int, finished: str, status: str,
                   verdicts: Sequence[Tuple[Coordinates, Optional[str], Optional[str],
                                            str]]) -> None:
        with self.transaction() as c:
            for key, verdict, old_verdict, message in verdicts:
                pid = self.point_id(c, series_id, key)
                c.execute("INSERT OR REPLACE INTO run_points VALUES (?, ?, ?, ?, ?)",
                          (run_id, pid, verdict, old_verdict, message))
            c.execute("UPDATE runs SET finished = ?, status = ? WHERE id = ?",
                      (finished, status, run_id))

    def start_bisect(self, machine_id: int, good: str, bad: str,
                     max_slowdown: float, started: str) -> int:
        with self.transaction() as c:
            cur = c.execute("INSERT INTO bisects (machine_id, good, bad, max_slowdown, "
                            "started) VALUES (?, ?, ?, ?, ?)",
                            (machine_id, good, bad, max_slowdown, started))
            return int(cur.lastrowid or 0)

    def bisect_step(self, bisect_id: int, step: int, commit: str,
                    run_id: Optional[int], verdict: str, moved: List[str]) -> None:
        with self.transaction() as c:
            c.execute("INSERT INTO bisect_steps VALUES (?, ?, ?, ?, ?, ?)",
                      (bisect_id, step, commit, run_id, verdict, _json(moved)))

    def finish_bisect(self, bisect_id: int, finished: str, result: str) -> None:
        with self.transaction() as c:
            c.execute("UPDATE bisects SET finished = ?, result = ? WHERE id = ?",
                      (finished, result, bisect_id))

    # Reading.

    def rows(self, sql: str, params: Sequence[Any] = ()) -> List[sqlite3.Row]:
        return list(self.conn.execute(sql, params))

    def commit(self, hash_: str) -> Optional[sqlite3.Row]:
        rows = self.rows("SELECT * FROM commits WHERE hash = ?", (hash_,))
        return rows[0] if rows else None

    def rounds_of(self, series_id: int, commit: str) -> Dict[Coordinates, int]:
        """The rounds the commit has in the series, per point."""
        out: Dict[Coordinates, int] = {}
        for r in self.rows(
                "SELECT p.program, p.n, p.threads, p.width, p.ranks, COUNT(*) AS k "
                "FROM times t JOIN rounds r ON r.id = t.round_id "
                "JOIN runs u ON u.id = r.run_id JOIN points p ON p.id = t.point_id "
                "WHERE u.series_id = ? AND r.commit_hash = ? "
                "GROUP BY p.id", (series_id, commit)):
            out[(r[0], r[1], r[2], r[3], r[4])] = int(r["k"])
        return out

    def all_series(self) -> List[sqlite3.Row]:
        return self.rows(
            "SELECT s.*, m.identity AS machine, m.fingerprint AS fingerprint "
            "FROM series s JOIN machines m ON m.id = s.machine_id ORDER BY s.id")

    def series_points(self, series_id: int) -> List[sqlite3.Row]:
        return self.rows("SELECT * FROM points WHERE series_id = ? ORDER BY program, "
                         "n, threads, width, ranks", (series_id,))

    def series_commits(self, series_id: int) -> List[sqlite3.Row]:
        """The commits of a series (measured, or refused by their build), in
        first-parent order."""
        return self.rows(
            "SELECT DISTINCT c.* FROM commits c JOIN runs u ON u.commit_hash = c.hash "
            "WHERE u.series_id = ? ORDER BY c.depth, c.date, c.hash", (series_id,))

    def paired_times(self, point_id: int) -> Iterator[sqlite3.Row]:
        """(commit, round number, new_ms, old_ms) of every round of a point, of
        runs whose point was not judged FAIL or ERROR on either build."""
        return iter(self.rows(
            "SELECT r.commit_hash AS commit_hash, r.number AS number, "
            "t.new_ms AS new_ms, t.old_ms AS old_ms, t.new_first AS new_first "
            "FROM times t JOIN rounds r ON r.id = t.round_id "
            "LEFT JOIN run_points v ON v.run_id = r.run_id AND v.point_id = t.point_id "
            "WHERE t.point_id = ? AND COALESCE(v.verdict, 'PASS') = 'PASS' "
            "AND COALESCE(v.old_verdict, 'PASS') = 'PASS' "
            "ORDER BY r.commit_hash, r.number", (point_id,)))
