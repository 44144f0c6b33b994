# SPDX-License-Identifier: BSD-3-Clause
"""Running the programs: one measurement, the measured peak, the cost of
starting threads, and the time-left estimate."""

import ctypes
import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .constants import QUANTUM_MS
from .report import ReportError, parse_report


class RunError(RuntimeError):
    """A run that produced no report; str() says why."""


def command(path: str, n: int, threads: int, width: int, ranks: Optional[int] = None,
            pin: Optional[str] = None, hostfile: Optional[str] = None,
            mpirun_args: Sequence[str] = ()) -> List[str]:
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
# Seconds a run's outputs are still read after the program itself ended:
# what it wrote is in the pipe by then, whatever its children still hold.
DRAIN = 0.5

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_libc: Any = None
# Whether this process inherits its runs' orphans (become_subreaper).
_subreaper = False


def _prctl(option: int, value: int) -> bool:
    global _libc
    try:
        if _libc is None:
            _libc = ctypes.CDLL(None, use_errno=True)
        return bool(_libc.prctl(option, value, 0, 0, 0) == 0)
    except (OSError, AttributeError):
        return False


def become_subreaper() -> bool:
    """Makes this process the one that inherits the orphans of the programs
    it runs (a child that left its group with setsid among them), so that
    reap_orphans can end them."""
    global _subreaper
    _subreaper = _prctl(_PR_SET_CHILD_SUBREAPER, 1)
    return _subreaper


def _die_with_parent(parent: int) -> Any:
    """preexec_fn of a run: SIGKILL when the sweep dies, even by kill -9;
    at once when it already has."""
    def arm() -> None:
        _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(137)
    return arm


def reap_orphans() -> int:
    """Kills and reaps every process whose parent this process became as
    their subreaper; the count. Between runs the sweep has no child of its
    own running, so each such process is what a finished run left."""
    if not _subreaper:
        return 0
    me = str(os.getpid())
    found = 0
    try:
        names = os.listdir("/proc")
    except OSError:
        return 0
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == me:
            try:
                os.kill(int(name), signal.SIGKILL)
                found += 1
            except OSError:
                pass
    for _ in range(found):
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    return found


class Finished:
    """What a bounded run left: status, stdout, stderr (bytes), and why it
    was ended early (None, "timeout" or "output")."""

    def __init__(self, status: int, stdout: bytes, stderr: bytes,
                 ended: Optional[str], seconds: float = 0.0) -> None:
        self.returncode = status
        self.stdout = stdout
        self.stderr = stderr
        self.ended = ended
        self.seconds = seconds   # from start to the program's end


def end_group(proc: "subprocess.Popen[bytes]", first: int = signal.SIGKILL,
              grace: float = GRACE) -> None:
    """Ends every process of proc's process group: `first`, then SIGKILL to
    whatever is left after `grace` seconds."""
    def send(sig: int) -> bool:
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


def _group_alive(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def run_bounded(cmd: Sequence[str], cwd: Optional[str] = None, timeout: float = 600,
                cap: int = OUTPUT_CAP, stop: int = signal.SIGKILL,
                grace: float = GRACE, env: Optional[Dict[str, str]] = None) -> Finished:
    """Runs cmd in a process group of its own (in the environment `env`, or
    the sweep's own when None), reading at most `cap` bytes of each of its
    outputs. On a timeout or an output above the cap the whole group is
    sent `stop` (then SIGKILL after `grace` s); when the program ends,
    whatever it left running in its group is killed too, and its outputs are
    read for DRAIN seconds more at most, whoever else still holds them. The
    program dies with the sweep (a parent-death signal). Raises OSError when
    the program cannot start."""
    began = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True,
                            preexec_fn=_die_with_parent(os.getpid()))
    assert proc.stdout is not None and proc.stderr is not None
    out_fd, err_fd = proc.stdout.fileno(), proc.stderr.fileno()
    bufs = {out_fd: bytearray(), err_fd: bytearray()}
    sel = selectors.DefaultSelector()
    for f in (proc.stdout, proc.stderr):
        os.set_blocking(f.fileno(), False)
        sel.register(f.fileno(), selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    ended: Optional[str] = None
    finished_at: Optional[float] = None
    try:
        while sel.get_map():
            now = time.monotonic()
            left = deadline - now
            if left <= 0:
                ended = "timeout"
                break
            if finished_at is None and proc.poll() is not None:
                # The program is done: nothing of its group may outlive it
                # (or hold its pipes open).
                finished_at = now
                end_group(proc)
            if finished_at is not None:
                if now - finished_at > DRAIN:
                    break
                left = min(left, DRAIN - (now - finished_at) + 0.01)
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
        reap_orphans()
    seconds = (finished_at or time.monotonic()) - began
    return Finished(proc.returncode, bytes(bufs[out_fd]), bytes(bufs[err_fd]), ended,
                    seconds)


def _run(cmd: Sequence[str], cwd: Optional[str], timeout: float,
         env: Optional[Dict[str, str]] = None) -> bytes:
    return _run_done(cmd, cwd, timeout, env).stdout


def _run_done(cmd: Sequence[str], cwd: Optional[str], timeout: float,
              env: Optional[Dict[str, str]] = None) -> Finished:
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
    return done


def run_once(cmd: Sequence[str], cwd: Optional[str], timeout: float,
             env: Optional[Dict[str, str]] = None) -> Tuple[float, float]:
    """Runs one measurement (in the environment `env`, or the sweep's own);
    returns (check_result, milliseconds)."""
    out = _run(cmd, cwd, timeout, env)
    try:
        return parse_report(out)
    except ReportError as e:
        raise RunError("printed no report: %s" % e)


def usable_time(ms: float, wall_ms: float, quantum: float = QUANTUM_MS) -> Optional[str]:
    """Why a reported time of a point cannot be used, or None: 0 (no time
    at the report's resolution), negative, not a number, or longer than the
    run itself took from start to end (its own wall time)."""
    if ms != ms:
        return "reported T= nan ms, not a time"
    if ms < 0:
        return "reported T= %.1f ms, a negative time" % ms
    if ms == 0:
        return ("reported T= 0.0 ms: no time at the report's resolution (%g ms); "
                "give a larger --n" % quantum)
    if ms > wall_ms + quantum:
        return ("reported T= %.6g ms, longer than the run's own wall time %.1f ms"
                % (ms, wall_ms))
    return None


def run_measured(cmd: Sequence[str], cwd: Optional[str], timeout: float,
                 env: Optional[Dict[str, str]] = None) -> Tuple[float, float]:
    """Runs one measurement of a point (in the environment `env`, or the
    sweep's own): (check_result, milliseconds), the time checked to be
    usable (usable_time); raises RunError."""
    done = _run_done(cmd, cwd, timeout, env)
    try:
        check, ms = parse_report(done.stdout)
    except ReportError as e:
        raise RunError("printed no report: %s" % e)
    why = usable_time(ms, done.seconds * 1000.0)
    if why:
        raise RunError(why)
    return check, ms


# "<isa> threads=<p> <GFLOP/s> GFLOP/s": the rate of one kind of chain
# (sse2, avx2 multiply-then-add; sse2-fma, avx2-fma fused) on p threads.
_PEAK_LINE = re.compile(r"([a-z0-9]+(?:-[a-z0-9]+)?) threads=([0-9]+) "
                        r"([0-9]+\.[0-9]{2}) GFLOP/s")
# "theoretical <p> cpus <GHz> GHz <GFLOP/s> GFLOP/s (<how>)"
_THEORY_LINE = re.compile(r"theoretical threads=([0-9]+) ([0-9]+\.[0-9]{2}) "
                          r"GFLOP/s(?: \((.*)\))?")


def measure_peak(path: str, thread_counts: List[int], timeout: float,
                 pin: Optional[str] = None) -> Dict[str, Any]:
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
    best: Dict[Any, Dict[str, Any]] = {}
    for x in lines:
        if x["threads"] not in best or x["gflops"] > best[x["threads"]]["gflops"]:
            best[x["threads"]] = x
    return {"lines": lines, "pin": pin,
            "by_threads": {str(t): x["gflops"] for t, x in best.items()},
            "isa_by_threads": {str(t): x["isa"] for t, x in best.items()},
            "theoretical": theory}


def write_empty_inputs(folder: str) -> str:
    """a0, b0 and c0.matrix holding 0 x 0 matrices (header only)."""
    os.makedirs(folder, exist_ok=True)
    for m in "abc":
        path = os.path.join(folder, "%s0.matrix" % m)
        if not os.path.isfile(path) or os.path.getsize(path) != 8:
            with open(path, "wb") as f:
                f.write(b"\0" * 8)
    return folder


def measure_startup(path: str, threads: int, width: int, folder: str, runs: int,
                    timeout: float, pin: Optional[str] = None,
                    env: Optional[Dict[str, str]] = None) -> float:
    """Median T of `runs` runs on 0 x 0 inputs: what starting and joining
    the workers costs inside the timed window, with no work to do."""
    times = [run_once(command(path, 0, threads, width, pin=pin), folder, timeout,
                      env)[1]
             for _ in range(runs)]
    return statistics.median(times)


# A value of VANTOR_ISA that names no path: a program that chooses its
# kernel's path refuses it (status 2); one with a single path runs.
NO_PATH = "none"


def multiply_then_add_kinds(peak: Optional[Dict[str, Any]]) -> List[str]:
    """The kinds of multiply-then-add chain vantor_peak ran, widest first:
    its lines' names without a "-fma" (or other) suffix, in the reverse of
    its narrowest-first order. These are the names of the kernels' paths."""
    names: List[str] = []
    for x in (peak or {}).get("lines") or []:
        if "-" not in x["isa"] and x["isa"] not in names:
            names.append(x["isa"])
    return names[::-1]


def kernel_path(path: str, names: List[str], width: int, folder: str, timeout: float,
                env: Optional[Dict[str, str]] = None) -> Optional[Dict[str, Any]]:
    """The path a program's kernel took, asked of the program with 0 x 0
    runs in `folder`: {"path": name, "how": ...} or None for a program
    with one path (it runs with VANTOR_ISA=none too).

    A program that chooses its path runs VANTOR_ISA when it is set in
    `env` (how "VANTOR_ISA"); otherwise the widest path it has that this
    processor runs, which is the first of `names` (widest first) it runs
    with VANTOR_ISA set to (how "default"). None of them: path None, how
    "unknown"."""
    base = dict(os.environ if env is None else env)

    def runs(name: str) -> bool:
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

    def __init__(self, cores: int) -> None:
        self.cores = max(1, cores)
        self.point_seconds: Dict[Any, List[float]] = {}   # key -> [seconds]
        self.program_rate: Dict[str, List[float]] = {}    # program -> [seconds, work]

    def work(self, point: Any) -> float:
        ranks = point.ranks or 1
        parallel = max(1, min(point.threads * ranks, self.cores))
        return point.rows * point.inner * point.cols / parallel + 1e6

    def record(self, key: Any, point: Any, seconds: float) -> None:
        self.point_seconds.setdefault(key, []).append(seconds)
        rate = self.program_rate.setdefault(point.program, [0.0, 0.0])
        rate[0] += seconds
        rate[1] += self.work(point)

    def estimate(self, key: Any, point: Any) -> Optional[float]:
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

    def left(self, pending: Sequence[Tuple[Any, Any]]) -> Optional[float]:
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

    def __init__(self, total: int) -> None:
        self.on = sys.stderr.isatty()
        self.total = max(total, 1)
        self.shown = False

    def show(self, index: int, label: str, seconds_left: Optional[float]) -> None:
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

    def clear(self) -> None:
        if self.on and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False

    def say(self, line: str) -> None:
        self.clear()
        print(line, file=sys.stderr, flush=True)
