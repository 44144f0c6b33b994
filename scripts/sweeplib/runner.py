# SPDX-License-Identifier: BSD-3-Clause
"""Running the programs: one measurement, the measured peak, the cost of
starting threads, and the time-left estimate."""

import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import time

from .report import ReportError, parse_report


class RunError(RuntimeError):
    """A run that produced no report; str() says why."""


def command(path, n, threads, width, ranks=None, pin=None, hostfile=None,
            mpirun_args=()):
    """The command line of one run: under mpirun with `ranks` ranks (with
    the options a shared machine and a root account need, then --hostfile
    and the further options given), under taskset with `pin`."""
    cmd = [path, str(n), str(threads), str(width)]
    if ranks is not None:
        mpi = ["mpirun"]
        if os.geteuid() == 0:
            mpi.append("--allow-run-as-root")
        mpi += ["--oversubscribe", "--bind-to", "none"]
        if hostfile is not None:
            mpi += ["--hostfile", hostfile]
        cmd = mpi + list(mpirun_args) + ["-np", str(ranks)] + cmd
    if pin is not None:
        cmd = ["taskset", "-c", pin] + cmd
    return cmd


# A program's standard output and standard error are each read up to this
# many bytes; a program that prints more is ended and its point is ERROR.
OUTPUT_CAP = 1 << 20
# Seconds between the polite signal and SIGKILL when a group is ended.
GRACE = 2.0


class Finished:
    """What a bounded run left: status, stdout, stderr (bytes), and why it
    was ended early (None, "timeout" or "output")."""

    def __init__(self, status, stdout, stderr, ended):
        self.returncode = status
        self.stdout = stdout
        self.stderr = stderr
        self.ended = ended


def end_group(proc, first=signal.SIGKILL, grace=GRACE):
    """Ends every process of proc's process group: `first`, then SIGKILL to
    whatever is left after `grace` seconds."""
    def send(sig):
        try:
            os.killpg(proc.pid, sig)
            return True
        except (ProcessLookupError, PermissionError):
            return False
    if first != signal.SIGKILL and send(first):
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            if proc.poll() is not None and not _group_alive(proc.pid):
                return
            time.sleep(0.02)
    send(signal.SIGKILL)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def run_bounded(cmd, cwd=None, timeout=600, cap=OUTPUT_CAP, stop=signal.SIGKILL,
                grace=GRACE, env=None):
    """Runs cmd in a process group of its own (in the environment `env`, or
    the sweep's own when None), reading at most `cap` bytes of each of its
    outputs. On a timeout or an output above the cap the whole group is
    sent `stop` (then SIGKILL after `grace` s); when the program ends,
    whatever it left running in its group is killed too. Raises OSError
    when the program cannot start."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    out_fd, err_fd = proc.stdout.fileno(), proc.stderr.fileno()
    bufs = {out_fd: bytearray(), err_fd: bytearray()}
    sel = selectors.DefaultSelector()
    for f in (proc.stdout, proc.stderr):
        os.set_blocking(f.fileno(), False)
        sel.register(f.fileno(), selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    ended = None
    try:
        while sel.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                ended = "timeout"
                break
            if proc.poll() is not None:
                # The program is done: nothing of its group may outlive it
                # (or hold its pipes open).
                end_group(proc)
            for key, _ in sel.select(min(left, 0.2)):
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(key.fd)
                    continue
                buf = bufs[key.fd]
                buf += chunk[:cap + 1 - len(buf)]
                if len(buf) > cap:
                    ended = "output"
                    break
            if ended:
                break
    finally:
        sel.close()
        if ended:
            end_group(proc, stop, grace)
        else:
            end_group(proc)
        try:
            proc.wait(timeout=max(grace, 1.0) + 5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    return Finished(proc.returncode, bytes(bufs[out_fd]), bytes(bufs[err_fd]), ended)


def _run(cmd, cwd, timeout, env=None):
    try:
        done = run_bounded(cmd, cwd, timeout, env=env)
    except OSError as e:
        raise RunError("cannot start %s: %s" % (cmd[0], e.strerror or e))
    if done.ended == "timeout":
        raise RunError("no report within %d s; the run was killed" % timeout)
    if done.ended == "output":
        raise RunError("printed more than %d bytes on one output; the run "
                       "was killed" % OUTPUT_CAP)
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


def run_once(cmd, cwd, timeout, env=None):
    """Runs one measurement (in the environment `env`, or the sweep's own);
    returns (check_result, milliseconds)."""
    out = _run(cmd, cwd, timeout, env)
    try:
        return parse_report(out)
    except ReportError as e:
        raise RunError("printed no report: %s" % e)


# "<isa> threads=<p> <GFLOP/s> GFLOP/s": the rate of one kind of chain
# (sse2, avx2 multiply-then-add; sse2-fma, avx2-fma fused) on p threads.
_PEAK_LINE = re.compile(r"([a-z0-9]+(?:-[a-z0-9]+)?) threads=([0-9]+) "
                        r"([0-9]+\.[0-9]{2}) GFLOP/s")
# "theoretical <p> cpus <GHz> GHz <GFLOP/s> GFLOP/s (<how>)"
_THEORY_LINE = re.compile(r"theoretical threads=([0-9]+) ([0-9]+\.[0-9]{2}) "
                          r"GFLOP/s(?: \((.*)\))?")


def measure_peak(path, thread_counts, timeout, pin=None):
    """The lines of `vantor_peak T` (under taskset -c pin when given) for
    every worker count, as {"lines": [{"isa", "threads", "gflops"}],
    "by_threads": {T: the highest rate of any kind}, "isa_by_threads",
    "theoretical": {T: {"gflops", "how"}}}; raises RunError when the
    program fails or prints something else."""
    lines, theory = [], {}
    for t in sorted(set(thread_counts)):
        cmd = [path, str(t)]
        if pin is not None:
            cmd = ["taskset", "-c", pin] + cmd
        text = _run(cmd, None, timeout).decode(errors="replace")
        for line in text.splitlines():
            m = _THEORY_LINE.fullmatch(line.strip())
            if m:
                theory[m.group(1)] = {"gflops": float(m.group(2)), "how": m.group(3)}
                continue
            m = _PEAK_LINE.fullmatch(line.strip())
            if not m:
                raise RunError("vantor_peak %d printed %r, not '<isa> threads=<p> "
                               "<GFLOP/s> GFLOP/s'" % (t, line[:60]))
            if int(m.group(2)) == t:  # the 1-thread lines come with t = 1
                lines.append({"isa": m.group(1), "threads": t,
                              "gflops": float(m.group(3))})
    best = {}
    for x in lines:
        if x["threads"] not in best or x["gflops"] > best[x["threads"]]["gflops"]:
            best[x["threads"]] = x
    return {"lines": lines, "pin": pin,
            "by_threads": {str(t): x["gflops"] for t, x in best.items()},
            "isa_by_threads": {str(t): x["isa"] for t, x in best.items()},
            "theoretical": theory}


def write_empty_inputs(folder):
    """a0, b0 and c0.matrix holding 0 x 0 matrices (header only)."""
    os.makedirs(folder, exist_ok=True)
    for m in "abc":
        path = os.path.join(folder, "%s0.matrix" % m)
        if not os.path.isfile(path) or os.path.getsize(path) != 8:
            with open(path, "wb") as f:
                f.write(b"\0" * 8)
    return folder


def measure_startup(path, threads, width, folder, runs, timeout, pin=None,
                    env=None):
    """Median T of `runs` runs on 0 x 0 inputs: what starting and joining
    the workers costs inside the timed window, with no work to do."""
    times = [run_once(command(path, 0, threads, width, pin=pin), folder, timeout,
                      env)[1]
             for _ in range(runs)]
    return statistics.median(times)


# A value of VANTOR_ISA that names no path: a program that chooses its
# kernel's path refuses it (status 2); one with a single path runs.
NO_PATH = "none"


def multiply_then_add_kinds(peak):
    """The kinds of multiply-then-add chain vantor_peak ran, widest first:
    its lines' names without a "-fma" (or other) suffix, in the reverse of
    its narrowest-first order. These are the names of the kernels' paths."""
    names = []
    for x in (peak or {}).get("lines") or []:
        if "-" not in x["isa"] and x["isa"] not in names:
            names.append(x["isa"])
    return names[::-1]


def kernel_path(path, names, width, folder, timeout, env=None):
    """The path a program's kernel took, asked of the program with 0 x 0
    runs in `folder`: {"path": name, "how": ...} or None for a program
    with one path (it runs with VANTOR_ISA=none too).

    A program that chooses its path runs VANTOR_ISA when it is set in
    `env` (how "VANTOR_ISA"); otherwise the widest path it has that this
    processor runs, which is the first of `names` (widest first) it runs
    with VANTOR_ISA set to (how "default"). None of them: path None, how
    "unknown"."""
    base = dict(os.environ if env is None else env)

    def runs(name):
        try:
            done = run_bounded(command(path, 0, 1, width), folder, timeout,
                               env=dict(base, VANTOR_ISA=name))
        except OSError:
            return False
        return done.ended is None and done.returncode == 0
    if runs(NO_PATH):
        return None
    asked = base.get("VANTOR_ISA")
    if asked:
        return {"path": asked, "how": "VANTOR_ISA"}
    for name in names:
        if runs(name):
            return {"path": name, "how": "default"}
    return {"path": None, "how": "unknown"}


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
        ranks = point.ranks or 1
        parallel = max(1, min(point.threads * ranks, self.cores))
        return point.rows * point.inner * point.cols / parallel + 1e6

    def record(self, key, point, seconds):
        self.point_seconds.setdefault(key, []).append(seconds)
        rate = self.program_rate.setdefault(point.program, [0.0, 0.0])
        rate[0] += seconds
        rate[1] += self.work(point)

    def estimate(self, key, point):
        """Seconds one more run of the point takes; None when nothing has run."""
        if key in self.point_seconds:
            return statistics.mean(self.point_seconds[key])
        rate = self.program_rate.get(point.program)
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
        line = "[%s%s] %d/%d %s, %s" % (
            "#" * filled, "-" * (width - filled), index, self.total, label, eta)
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
