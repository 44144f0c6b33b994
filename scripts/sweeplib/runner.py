# SPDX-License-Identifier: BSD-3-Clause
"""Running the programs: one measurement, the measured peak, the cost of
starting threads, and the time-left estimate."""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys

from .report import ReportError, parse_report


class RunError(RuntimeError):
    """A run that produced no report; str() says why."""


def command(path, n, threads, width, ranks=None, pin=None):
    """The command line of one run: under mpirun with `ranks` ranks (with
    the options a shared machine and a root account need), under taskset
    with `pin`."""
    cmd = [path, str(n), str(threads), str(width)]
    if ranks is not None:
        mpi = ["mpirun"]
        if os.geteuid() == 0:
            mpi.append("--allow-run-as-root")
        cmd = mpi + ["--oversubscribe", "--bind-to", "none", "-np", str(ranks)] + cmd
    if pin is not None:
        cmd = ["taskset", "-c", pin] + cmd
    return cmd


def _run(cmd, cwd, timeout):
    try:
        done = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RunError("no report within %d s; the run was killed" % timeout)
    except OSError as e:
        raise RunError("cannot start %s: %s" % (cmd[0], e.strerror or e))
    err = done.stderr.decode(errors="replace").strip().splitlines()
    last = (": " + err[-1]) if err else ""
    if done.returncode < 0:
        try:
            name = signal.Signals(-done.returncode).name
        except ValueError:
            name = "signal %d" % -done.returncode
        raise RunError("crashed (%s)%s" % (name, last))
    if done.returncode != 0:
        raise RunError("ended with status %d%s" % (done.returncode, last))
    return done.stdout


def run_once(cmd, cwd, timeout):
    """Runs one measurement; returns (check_result, milliseconds)."""
    out = _run(cmd, cwd, timeout)
    try:
        return parse_report(out)
    except ReportError as e:
        raise RunError("printed no report: %s" % e)


_PEAK_LINE = re.compile(r"(sse2|avx2) threads=([0-9]+) ([0-9]+\.[0-9]{2}) GFLOP/s")


def measure_peak(path, thread_counts, timeout):
    """The lines of `vantor_peak T` for every thread count, as
    {"lines": [{"isa", "threads", "gflops"}], "by_threads": {T: best}};
    raises RunError when the program fails or prints something else."""
    lines = []
    for t in sorted(set(thread_counts)):
        text = _run([path, str(t)], None, timeout).decode(errors="replace")
        for line in text.splitlines():
            m = _PEAK_LINE.fullmatch(line.strip())
            if not m:
                raise RunError("vantor_peak %d printed %r, not '<isa> threads=<p> "
                               "<GFLOP/s> GFLOP/s'" % (t, line[:60]))
            lines.append({"isa": m.group(1), "threads": int(m.group(2)),
                          "gflops": float(m.group(3))})
    best = {}
    for x in lines:
        if x["threads"] not in best or x["gflops"] > best[x["threads"]]["gflops"]:
            best[x["threads"]] = x
    return {"lines": lines,
            "by_threads": {str(t): x["gflops"] for t, x in best.items()},
            "isa_by_threads": {str(t): x["isa"] for t, x in best.items()}}


def write_empty_inputs(folder):
    """a0, b0 and c0.matrix holding 0 x 0 matrices (header only)."""
    os.makedirs(folder, exist_ok=True)
    for m in "abc":
        path = os.path.join(folder, "%s0.matrix" % m)
        if not os.path.isfile(path) or os.path.getsize(path) != 8:
            with open(path, "wb") as f:
                f.write(b"\0" * 8)
    return folder


def measure_startup(path, threads, width, folder, runs, timeout, pin=None):
    """Median T of `runs` runs on 0 x 0 inputs: what starting and joining
    the workers costs inside the timed window, with no work to do."""
    times = [run_once(command(path, 0, threads, width, pin=pin), folder, timeout)[1]
             for _ in range(runs)]
    return statistics.median(times)


class CostModel:
    """Estimates how long the runs still to do take, from what each point
    and each program took so far: a point measured before costs what it
    cost; one not yet run costs its work times its program's measured
    seconds per unit of work (or the mean rate of all programs before its
    program has run once)."""

    def __init__(self, cores):
        self.cores = max(1, cores)
        self.point_seconds = {}   # key -> [seconds]
        self.program_rate = {}    # program -> [seconds, work]

    def work(self, point):
        ranks = point.get("ranks") or 1
        parallel = max(1, min(point["threads"] * ranks, self.cores))
        return point["rows"] * point["inner"] * point["cols"] / parallel + 1e6

    def record(self, key, point, seconds):
        self.point_seconds.setdefault(key, []).append(seconds)
        rate = self.program_rate.setdefault(point["program"], [0.0, 0.0])
        rate[0] += seconds
        rate[1] += self.work(point)

    def estimate(self, key, point):
        """Seconds one more run of the point takes; None when nothing has run."""
        if key in self.point_seconds:
            return statistics.mean(self.point_seconds[key])
        rate = self.program_rate.get(point["program"])
        if rate is None:
            if not self.program_rate:
                return None
            spent = sum(r[0] for r in self.program_rate.values())
            work = sum(r[1] for r in self.program_rate.values())
            rate = [spent, work]
        return rate[0] / rate[1] * self.work(point)

    def left(self, pending):
        """Seconds the (key, point) runs in `pending` take; None when unknown."""
        total = 0.0
        for key, point in pending:
            one = self.estimate(key, point)
            if one is None:
                return None
            total += one
        return total


class Progress:
    """A one-line progress bar on standard error, drawn only on a terminal."""

    def __init__(self, total):
        self.on = sys.stderr.isatty()
        self.total = max(total, 1)
        self.shown = False

    def show(self, index, label, seconds_left):
        if not self.on:
            return
        width = 24
        filled = int(width * (index - 1) / self.total)
        eta = ("time left unknown" if seconds_left is None else
               "%d:%02d left" % divmod(int(seconds_left + 0.5), 60))
        line = "[%s%s] %d/%d %s, %s" % ("#" * filled, "-" * (width - filled),
                                         index, self.total, label, eta)
        cols = shutil.get_terminal_size((100, 20)).columns
        sys.stderr.write("\r\033[K" + line[:cols - 1])
        sys.stderr.flush()
        self.shown = True

    def clear(self):
        if self.on and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False

    def say(self, line):
        self.clear()
        print(line, file=sys.stderr, flush=True)
