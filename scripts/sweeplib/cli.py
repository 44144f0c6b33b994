"""./scripts/sweep: runs the benchmark programs over a grid of sizes, thread
counts and block widths, repeated, judged and drawn."""

import argparse
import datetime
import os
import shutil
import signal
import subprocess
import sys
import time

from . import inputs, machine, plots, results, stats
from .report import ReportError, parse_report

DEFAULT_N = [256, 512]
DEFAULT_THREADS = [1, 2]
DEFAULT_BLOCK = [16, 32, 64, 128]
DEFAULT_PROGRAMS = ["vantor_sse", "vantor_split", "vantor_blas"]

DESCRIPTION = """\
Runs every program of --programs on every N, thread count and block width,
--warmup runs then --repeat measured runs per point, and writes results.csv,
results.json, summary.md and three PNG plots into --out. The defaults finish
in about a minute on a 2-core machine; a fuller grid is, for example,
  ./scripts/sweep --n 1024 2048 --threads 1 2 4 8 --repeat 5
Exit status: 0 when every point passed its check, 1 when a point failed its
check (FAIL) or could not be measured (ERROR), 2 for bad options."""


class RunError(RuntimeError):
    """A run that produced no report; str() says why."""


def _integer(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not an integer" % text)


def _positive(text):
    value = _integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s is not 1 or more" % text)
    return value


def _count(text):
    value = _integer(text)
    if value < 0:
        raise argparse.ArgumentTypeError("%s is negative" % text)
    return value


def _shape(text):
    parts = text.split("x")
    if len(parts) != 3 or not all(p.isdigit() and int(p) > 0 for p in parts):
        raise argparse.ArgumentTypeError(
            "'%s' is not ROWSxINNERxCOLS (three positive integers)" % text)
    return tuple(int(p) for p in parts)


def parse_args(argv, root):
    parser = argparse.ArgumentParser(
        prog="sweep", description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", nargs="+", type=_positive, default=DEFAULT_N,
                        metavar="N", help="matrix sizes (default: %(default)s)")
    parser.add_argument("--threads", nargs="+", type=_integer, default=DEFAULT_THREADS,
                        metavar="T", help="thread counts (default: %(default)s)")
    parser.add_argument("--block", nargs="+", type=_integer, default=DEFAULT_BLOCK,
                        metavar="W", help="block widths (default: %(default)s)")
    parser.add_argument("--programs", nargs="+", default=DEFAULT_PROGRAMS,
                        metavar="PROGRAM", help="programs (default: %(default)s)")
    parser.add_argument("--values", choices=["int", "float"], default="int",
                        help="input values made by vantor_gen (default: int)")
    parser.add_argument("--seed", type=_count, default=1,
                        help="seed of the inputs (default: 1)")
    parser.add_argument("--shape", type=_shape, default=None,
                        metavar="ROWSxINNERxCOLS",
                        help="A is ROWS x INNER, B INNER x COLS, for every N "
                             "(default: N x N x N)")
    parser.add_argument("--repeat", type=_positive, default=5, metavar="R",
                        help="measured runs per point (default: 5)")
    parser.add_argument("--warmup", type=_count, default=1, metavar="W",
                        help="runs before those, not timed (default: 1)")
    parser.add_argument("--pin", metavar="CPULIST",
                        help="run each program under taskset -c CPULIST")
    parser.add_argument("--build", default=os.path.join(root, "build", "release"),
                        metavar="DIR", help="where the programs are "
                        "(default: build/release, as ./scripts/test builds it)")
    parser.add_argument("--out", default=None, metavar="DIR",
                        help="output folder (default: BUILD/sweep)")
    parser.add_argument("--cache", default=None, metavar="DIR",
                        help="input cache (default: BUILD/sweep-inputs)")
    parser.add_argument("--resume", action="store_true",
                        help="keep the measured points of DIR/results.json "
                             "and run only the others")
    parser.add_argument("--timeout", type=_positive, default=600, metavar="S",
                        help="seconds a run may take (default: 600)")
    parser.add_argument("--dpi", type=_positive, default=80,
                        help="resolution of the plots (default: 80)")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "sweep"))
    args.cache = os.path.abspath(args.cache or
                                 os.path.join(args.build, "sweep-inputs"))
    return args


def find_program(build, name):
    """The executable `name` in the build folder or one of its subfolders
    that hold programs; None when there is none."""
    if os.sep in name or name in ("", ".", ".."):
        return None
    for sub in ("", "tools", "programs", "kernel_sse"):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def run_once(command, cwd, timeout):
    """Runs one measurement; returns (check_result, milliseconds)."""
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RunError("no report within %d s; the run was killed" % timeout)
    except OSError as e:
        raise RunError("cannot start %s: %s" % (command[0], e.strerror or e))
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
    try:
        return parse_report(done.stdout)
    except ReportError as e:
        raise RunError("printed no report: %s" % e)


class Progress:
    """A one-line progress bar on standard error, drawn only on a terminal."""

    def __init__(self, total_work):
        self.on = sys.stderr.isatty()
        self.total = max(total_work, 1e-9)
        self.done = 0.0
        self.spent = 0.0
        self.shown = False

    def show(self, index, count, label):
        if not self.on:
            return
        width = 24
        filled = int(width * self.done / self.total)
        if self.done > 0:
            left = self.spent / self.done * (self.total - self.done)
            eta = "%d:%02d left" % divmod(int(left + 0.5), 60)
        else:
            eta = "time left unknown"
        line = "[%s%s] %d/%d %s, %s" % ("#" * filled, "-" * (width - filled),
                                         index, count, label, eta)
        cols = shutil.get_terminal_size((100, 20)).columns
        sys.stderr.write("\r\033[K" + line[:cols - 1])
        sys.stderr.flush()
        self.shown = True

    def advance(self, work, seconds):
        self.done += work
        self.spent += seconds

    def skip(self, work):
        self.total -= work

    def clear(self):
        if self.on and self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            self.shown = False

    def say(self, line):
        self.clear()
        print(line, file=sys.stderr, flush=True)


def judge(point, checks, times, values, bound):
    point["check_result"] = max(checks)
    point["check_bound"] = bound
    point["times_ms"] = times
    point.update(stats.time_stats(times))
    point["gflops"] = stats.gflops(point["rows"], point["inner"], point["cols"],
                                   point["time_median_ms"])
    point["verdict"] = stats.verdict(values, checks, bound)
    if point["verdict"] == "FAIL":
        worst = point["check_result"]
        if values == "int":
            point["message"] = ("check result %.1f, not 0.0: int products are "
                                "exact" % worst)
        else:
            point["message"] = ("check result %.1f is above the bound %.4g"
                                % (worst, bound))


def main(argv, root):
    args = parse_args(argv, root)
    if args.pin is not None:
        try:
            probe = subprocess.run(["taskset", "-c", args.pin, "true"],
                                   capture_output=True, stdin=subprocess.DEVNULL)
        except OSError as e:
            print("sweep: --pin needs taskset (util-linux): %s" % e, file=sys.stderr)
            return 2
        if probe.returncode != 0:
            why = probe.stderr.decode(errors="replace").strip().splitlines()
            print("sweep: --pin %s is not a usable processor list: %s"
                  % (args.pin, why[0] if why else "taskset refused it"),
                  file=sys.stderr)
            return 2
    os.makedirs(args.out, exist_ok=True)
    kept = {}
    if args.resume:
        try:
            old = results.load_points(args.out)
        except (OSError, ValueError) as e:
            print("sweep: --resume: cannot read the earlier results: %s" % e,
                  file=sys.stderr)
            return 2
        kept = {results.point_key(p): p for p in old
                if p.get("verdict") in results.MEASURED}

    meta = machine.describe(root, args.build)
    meta["sweep"] = {
        "command": ["./scripts/sweep"] + list(argv), "n": args.n,
        "threads": args.threads, "block": args.block, "programs": args.programs,
        "values": args.values, "seed": args.seed,
        "shape": "x".join(map(str, args.shape)) if args.shape else None,
        "repeat": args.repeat, "warmup": args.warmup, "pin": args.pin,
        "cache": os.path.abspath(args.cache), "resumed": args.resume,
    }
    progress = Progress(0)

    paths = {}
    for name in args.programs:
        paths[name] = find_program(args.build, name)
        if paths[name] is None:
            progress.say("sweep: %s: no such program in %s (./scripts/test builds "
                         "build/release); "
                         "its points are marked ERROR" % (name, args.build))
    gen = find_program(args.build, "vantor_gen")
    sets = {}
    for n in args.n:
        try:
            folder = inputs.ensure_inputs(gen, args.cache, n, args.shape,
                                          args.values, args.seed)
            sets[n] = (folder, inputs.describe_inputs(folder, n), None)
        except inputs.InputError as e:
            progress.say("sweep: N=%d: %s; its points are marked ERROR" % (n, e))
            sets[n] = (None, None, str(e))

    grid = []
    for n in args.n:
        rows, inner, cols = inputs.shape_of(n, args.shape)
        info = sets[n][1]
        if info:
            rows, inner, cols = info["rows"], info["inner"], info["cols"]
        for program in args.programs:
            for width in args.block:
                for threads in sorted(args.threads):
                    grid.append({
                        "program": program, "n": n, "rows": rows, "inner": inner,
                        "cols": cols, "values": args.values, "seed": args.seed,
                        "threads": threads, "width": width, "pin": args.pin,
                        "repeat": args.repeat, "warmup": args.warmup,
                        "message": ""})

    def work_of(p):
        return (p["rows"] * p["inner"] * p["cols"] * (args.repeat + args.warmup)
                / max(1, min(p["threads"], os.cpu_count() or 1)) + 1e6)

    progress = Progress(sum(work_of(p) for p in grid))
    measured = {}  # this grid's points by key, earlier ones included
    for p in grid:
        key = results.point_key(p)
        if key in kept:
            measured[key] = kept[key]
            progress.skip(work_of(p))
    leftovers = [p for k, p in kept.items()
                 if k not in {results.point_key(q) for q in grid}]

    def in_order():
        ordered = [measured[results.point_key(p)] for p in grid
                   if results.point_key(p) in measured]
        return ordered + leftovers

    count = len(grid)
    for index, point in enumerate(grid, 1):
        key = results.point_key(point)
        if key in measured:
            continue
        label = "%s N=%d threads=%d width=%d" % (
            point["program"], point["n"], point["threads"], point["width"])
        progress.show(index, count, label)
        started = time.monotonic()
        folder, info, input_error = sets[point["n"]]
        if point["program"] in stats.ROW_SHARE_PROGRAMS:
            point["schedule_bound"], point["block_row_num"], point["chunk"] = \
                stats.schedule_bound(point["rows"], point["width"], point["threads"])
        point["date"] = datetime.datetime.now(
            datetime.timezone.utc).isoformat(timespec="seconds")
        path = paths[point["program"]]
        if path is None:
            point["verdict"] = "ERROR"
            point["message"] = "no such program in %s" % args.build
        elif input_error:
            point["verdict"] = "ERROR"
            point["message"] = input_error
        else:
            command = [path, str(point["n"]), str(point["threads"]),
                       str(point["width"])]
            if args.pin is not None:
                command = ["taskset", "-c", args.pin] + command
            checks, times = [], []
            try:
                for run in range(args.warmup + args.repeat):
                    check, ms = run_once(command, folder, args.timeout)
                    checks.append(check)
                    if run >= args.warmup:
                        times.append(ms)
            except RunError as e:
                point["verdict"] = "ERROR"
                point["message"] = "run %d: %s" % (len(checks) + 1, e)
            else:
                bound = (0.0 if args.values == "int" else
                         stats.float_check_bound(point["inner"],
                                                 info["abs_product_sum"]))
                judge(point, checks, times, args.values, bound)
        if point["verdict"] != "PASS":
            progress.say("sweep: %s %s: %s" % (point["verdict"], label,
                                               point["message"]))
        progress.advance(work_of(point), time.monotonic() - started)
        measured[key] = point
        everything = in_order()
        stats.add_scaling(everything)
        results.write_results(args.out, meta, everything)
    progress.clear()

    everything = in_order()
    stats.add_scaling(everything)
    results.write_results(args.out, meta, everything)
    results.write_summary(args.out, meta, everything)
    plots.draw_all(everything, args.out, args.dpi)
    with open(os.path.join(args.out, "summary.md")) as f:
        sys.stdout.write(f.read())
    failed = sum(1 for p in everything if p.get("verdict") == "FAIL")
    errors = sum(1 for p in everything if p.get("verdict") == "ERROR")
    print("\n%d points: %d passed, %d FAIL, %d ERROR; results in %s"
          % (len(everything), len(everything) - failed - errors, failed, errors,
             args.out))
    return 1 if failed or errors else 0

