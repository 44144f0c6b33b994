# SPDX-License-Identifier: BSD-3-Clause
"""./scripts/sweep: runs the benchmark programs over a grid of sizes, thread
counts and block widths in interleaved rounds, judges and draws them;
./scripts/sweep compare OLD NEW compares two sweeps."""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import time

from . import (compare, gbench, inputs, machine, plots, results, roofline,
               runner, stats, summary)

DEFAULT_N = [256, 512]
DEFAULT_THREADS = [1, 2]
DEFAULT_BLOCK = [16, 32, 64, 128]
DEFAULT_PROGRAMS = ["vantor_sse", "vantor_split", "vantor_blas"]
# Added to the default programs when the build has them.
OPTIONAL_PROGRAMS = ["vantor_micro"]
BASELINE = "vantor_blas"
# A point whose thread start-up is above this share of its time is flagged.
STARTUP_SHARE = 0.10

DESCRIPTION = """\
Runs every program of --programs on every N, thread count and block width:
--warmup rounds then --repeat measured rounds, each round running every point
once in a shuffled order, and writes results.csv, results.json,
results-gbench.json, summary.md and three PNG plots into --out.
  ./scripts/sweep --n 1024 2048 --threads 1 2 4 8 --repeat 5
  ./scripts/sweep compare OLD NEW [--max-slowdown 5%]
Exit status: 0 when every point passed its check (and no point is
significantly slower than --baseline by more than --max-slowdown), 1 when a
point failed its check (FAIL), could not be measured (ERROR) or is slower,
2 for bad options or a sweep that cannot start, 130 when interrupted."""


class Refusal(RuntimeError):
    """A sweep that must not start; str() is the one line that says why."""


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
    parser.add_argument("--version", action="version",
                        version="sweep " + project_version(root))
    parser.add_argument("--n", nargs="+", type=_positive, default=DEFAULT_N,
                        metavar="N", help="matrix sizes (default: %(default)s)")
    parser.add_argument("--threads", nargs="+", type=_positive,
                        default=DEFAULT_THREADS, metavar="T",
                        help="thread counts (default: %(default)s)")
    parser.add_argument("--block", nargs="+", type=_positive, default=DEFAULT_BLOCK,
                        metavar="W", help="block widths (default: %(default)s)")
    parser.add_argument("--programs", nargs="+", default=None, metavar="PROGRAM",
                        help="program names in the build, or paths to any "
                             "program with the same command line and report "
                             "(default: %s, and vantor_micro when built)"
                             % " ".join(DEFAULT_PROGRAMS))
    parser.add_argument("--ranks", nargs="+", type=_positive, default=[],
                        metavar="R", help="also run vantor_mpi under mpirun "
                        "with each of these rank counts")
    parser.add_argument("--values", choices=["int", "float"], default="int",
                        help="input values made by vantor_gen (default: int)")
    parser.add_argument("--seed", type=_count, default=1,
                        help="seed of the inputs (default: 1)")
    parser.add_argument("--order-seed", type=_count, default=1, metavar="S",
                        help="seed of the shuffled order of each round "
                             "(default: 1)")
    parser.add_argument("--shape", type=_shape, default=None,
                        metavar="ROWSxINNERxCOLS",
                        help="A is ROWS x INNER, B INNER x COLS, for every N "
                             "(default: N x N x N)")
    parser.add_argument("--repeat", type=_positive, default=5, metavar="R",
                        help="measured rounds (default: 5)")
    parser.add_argument("--warmup", type=_count, default=1, metavar="W",
                        help="rounds before those, not timed (default: 1)")
    parser.add_argument("--pin", metavar="CPULIST",
                        help="run each program under taskset -c CPULIST")
    parser.add_argument("--build", default=None, metavar="DIR",
                        help="where the programs are (default: the folder of "
                             "this script when it holds vantor_sse, else "
                             "build/release)")
    parser.add_argument("--out", default=None, metavar="DIR",
                        help="output folder (default: BUILD/sweep)")
    parser.add_argument("--cache", default=None, metavar="DIR",
                        help="input cache (default: BUILD/sweep-inputs)")
    parser.add_argument("--resume", action="store_true",
                        help="keep the measured points of DIR/results.json "
                             "(of the same build, values and inputs) and run "
                             "only the others")
    parser.add_argument("--baseline", metavar="OLD",
                        help="compare with an earlier sweep (folder or "
                             "results.json) when done")
    parser.add_argument("--max-slowdown", type=compare.percentage, default=None,
                        metavar="P%", help="with --baseline: exit 1 when a "
                        "point is significantly slower by more than P%%")
    parser.add_argument("--timeout", type=_positive, default=600, metavar="S",
                        help="seconds a run, or making one input set, may "
                             "take (default: 600)")
    parser.add_argument("--dpi", type=_positive, default=100,
                        help="resolution of the plots (default: 100)")
    args = parser.parse_args(argv)
    if args.max_slowdown is not None and args.baseline is None:
        parser.error("--max-slowdown needs --baseline")
    if args.build is None:
        here = os.path.dirname(os.path.realpath(sys.argv[0] or "."))
        args.build = (here if os.path.isfile(os.path.join(here, "vantor_sse"))
                      else os.path.join(root, "build", "release"))
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "sweep"))
    args.cache = os.path.abspath(args.cache or
                                 os.path.join(args.build, "sweep-inputs"))
    return args


def project_version(root):
    try:
        from . import _version
        return _version.VERSION
    except ImportError:
        pass
    import re
    try:
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            m = re.search(r"project\s*\(\s*vantor\s+VERSION\s+([0-9.]+)", f.read())
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def find_program(build, name):
    """The executable `name` in the build folder or one of its subfolders
    that hold programs, or the executable at the path `name`; None when
    there is none."""
    if os.sep in name:
        path = os.path.abspath(name)
        return path if os.path.isfile(path) and os.access(path, os.X_OK) else None
    if name in ("", ".", ".."):
        return None
    for sub in ("", "programs", "tools", "bin"):
        path = os.path.join(build, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def digest(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


# ---------------------------------------------------------------- plan


def _folder(path, what):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise Refusal("%s %s is not a folder that can be made: %s"
                      % (what, path, e.strerror or e))
    if not os.path.isdir(path):
        raise Refusal("%s %s is not a folder" % (what, path))


def _check_pin(pin):
    if pin is None:
        return
    try:
        probe = subprocess.run(["taskset", "-c", pin, "true"],
                               capture_output=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise Refusal("--pin needs taskset (util-linux): %s" % e)
    if probe.returncode != 0:
        why = probe.stderr.decode(errors="replace").strip().splitlines()
        raise Refusal("--pin %s is not a usable processor list: %s"
                      % (pin, why[0] if why else "taskset refused it"))


def _programs(args, root, say):
    """{label: path} of the programs to run; a missing default program is
    named and left out, a missing program the user named refuses the sweep."""
    build_hint = ("build them with: cmake -S %s -B %s -DCMAKE_BUILD_TYPE=Release "
                  "&& cmake --build %s -j6" % (root, args.build, args.build))
    named = args.programs is not None
    wanted = args.programs if named else DEFAULT_PROGRAMS + OPTIONAL_PROGRAMS
    paths, missing = {}, []
    for name in wanted:
        path = find_program(args.build, name)
        label = os.path.basename(name) if os.sep in name else name
        if label in paths:
            label = name
        if path is not None:
            paths[label] = path
        elif named:
            raise Refusal("%s: no such program %s; %s" % (
                name, "" if os.sep in name else "in " + args.build, build_hint))
        elif name not in OPTIONAL_PROGRAMS:
            missing.append(name)
    if not paths:
        raise Refusal("no programs in %s; %s" % (args.build, build_hint))
    for name in missing:
        say("sweep: %s is not in %s; the sweep goes on without it"
            % (name, args.build))
    mpi = None
    if args.ranks:
        mpi = find_program(args.build, "vantor_mpi")
        if mpi is None:
            say("sweep: vantor_mpi is not in %s (it is built when Open MPI is "
                "found); --ranks is left out" % args.build)
    return paths, mpi


def _input_sets(args, gen):
    sets = {}
    for n in args.n:
        try:
            folder = inputs.ensure_inputs(gen, args.cache, n, args.shape,
                                          args.values, args.seed, args.timeout)
            sets[n] = {"folder": folder, "info": inputs.describe_inputs(folder, n),
                       "sha256": inputs.checksums(folder, n)}
        except (inputs.InputError, OSError) as e:
            raise Refusal("inputs of N=%d: %s" % (n, e))
    return sets


def _differences(old, new, prefix=""):
    out = []
    for k in sorted(set(old) | set(new)):
        a, b = old.get(k), new.get(k)
        if isinstance(a, dict) and isinstance(b, dict):
            out += _differences(a, b, prefix + k + ".")
        elif a != b:
            out.append("%s%s %s, now %s" % (prefix, k, json.dumps(a)[:48],
                                            json.dumps(b)[:48]))
    return out


def _resumed(args, provenance, pid, grid):
    """The measured points of the earlier results that this sweep keeps, and
    the provenance of every point those results hold."""
    path = os.path.join(args.out, "results.json")
    if not os.path.exists(path):
        return [], {}
    try:
        doc = results.load(path)
    except (OSError, ValueError) as e:
        raise Refusal("--resume: cannot use the earlier results: %s" % e)
    if doc["provenance_id"] != pid:
        why = _differences(doc["provenance"], provenance)
        raise Refusal("--resume: %s was measured with another %s; give a new "
                      "--out" % (path, "; ".join(why[:3]) or "provenance"))
    now = {results.point_key(p): p for p in grid}
    kept = []
    for p in doc["points"]:
        if p["verdict"] not in results.MEASURED:
            continue
        mine = now.get(results.point_key(p))
        if mine is not None and mine["provenance"] != p["provenance"]:
            raise Refusal("--resume: %s: the program or its inputs changed since "
                          "it was measured (provenance %s, now %s); give a new "
                          "--out" % (results.label(p), p["provenance"],
                                     mine["provenance"]))
        if mine is None or (p["repeat"], p["warmup"]) == (mine["repeat"], mine["warmup"]):
            kept.append(p)
    return kept, doc.get("point_provenance") or {}


def plan(args, root, say):
    """Everything a sweep needs before its first run, checked: folders,
    programs, inputs, provenance, the grid and the points kept from before.
    Raises Refusal."""
    _folder(args.out, "--out")
    _folder(args.cache, "--cache")
    _check_pin(args.pin)
    paths, mpi = _programs(args, root, say)
    try:
        build = machine.build_info(root, args.build)
    except ValueError as e:
        raise Refusal(str(e))
    sets = _input_sets(args, find_program(args.build, "vantor_gen"))
    provenance = {
        "build": {k: v for k, v in build.items() if k != "source"},
        "values": args.values, "seed": args.seed,
        "shape": "x".join(map(str, args.shape)) if args.shape else None,
        "pin": args.pin, "env": {"VANTOR_ISA": os.environ.get("VANTOR_ISA")},
    }
    pid = digest(provenance)
    run = "%s/%d" % (machine.now(), os.getpid())
    runs = [(label, path, None) for label, path in paths.items()]
    runs += [("vantor_mpi", mpi, r) for r in args.ranks if mpi]
    grid, point_provenance = [], {}
    program_sha = {path: sha256_file(path) for _, path, _ in runs}
    for n in args.n:
        info = sets[n]["info"]
        for program, path, ranks in runs:
            prov = {"sweep": pid, "program": path, "program_sha256": program_sha[path],
                    "inputs_sha256": sets[n]["sha256"], "ranks": ranks}
            ppid = digest(prov)
            point_provenance[ppid] = prov
            for width in args.block:
                for threads in sorted(set(args.threads)):
                    grid.append({
                        "program": program, "path": path, "n": n,
                        "rows": info["rows"], "inner": info["inner"],
                        "cols": info["cols"], "values": args.values,
                        "seed": args.seed, "threads": threads, "width": width,
                        "ranks": ranks, "pin": args.pin, "repeat": args.repeat,
                        "warmup": args.warmup, "verdict": None, "message": "",
                        "checks": [], "round_times_ms": {}, "provenance": ppid,
                        "run": run})
    kept = []
    if args.resume:
        kept, old_provenance = _resumed(args, provenance, pid, grid)
        for k, v in old_provenance.items():
            point_provenance.setdefault(k, v)
    kept_keys = {results.point_key(p) for p in kept}
    todo = [p for p in grid if results.point_key(p) not in kept_keys]
    return {"args": args, "root": root, "paths": paths, "build": build,
            "sets": sets, "provenance": provenance, "provenance_id": pid,
            "point_provenance": point_provenance, "todo": todo, "kept": kept,
            "rounds": [], "peak": None, "startup": {}, "notes": []}


# ---------------------------------------------------------------- run


def _probe(sweep, say):
    """The measured peak of every thread count and the start-up cost of
    every program and thread count, before the rounds."""
    args = sweep["args"]
    threads = sorted({p["threads"] * (p["ranks"] or 1) for p in sweep["todo"] + sweep["kept"]})
    peak = find_program(args.build, "vantor_peak")
    if peak is None:
        note = "vantor_peak is not in %s: no pct_of_peak" % args.build
        say("sweep: " + note)
        sweep["notes"].append(note)
    else:
        try:
            sweep["peak"] = runner.measure_peak(peak, threads, args.timeout)
        except runner.RunError as e:
            note = "vantor_peak: %s: no pct_of_peak" % e
            say("sweep: " + note)
            sweep["notes"].append(note)
    sweep["ceilings"] = roofline.measure(args.build, threads, args.pin, args.timeout,
                                         sweep["notes"], say)
    empty = runner.write_empty_inputs(os.path.join(args.cache, "n0-empty"))
    width = min(args.block)
    for label, path in sweep["paths"].items():
        for t in sorted(set(args.threads)):
            try:
                ms = runner.measure_startup(path, t, width, empty, 3,
                                            args.timeout, args.pin)
            except runner.RunError as e:
                note = "%s threads=%d: start-up not measured: %s" % (label, t, e)
                say("sweep: " + note)
                sweep["notes"].append(note)
                continue
            sweep["startup"]["%s/%d" % (label, t)] = ms


def _round_order(sweep, index):
    order = [p for p in sweep["todo"] if p["verdict"] != "ERROR"]
    random.Random("%d/%d" % (sweep["args"].order_seed, index)).shuffle(order)
    return order


def run(sweep, say):
    """The warm-up rounds, then the measured rounds: every round runs every
    point not yet in error once, in its own shuffled order; the results are
    judged and written after every round."""
    args = sweep["args"]
    _probe(sweep, say)
    cost = runner.CostModel(os.cpu_count() or 1)
    rounds = args.warmup + args.repeat
    pending = [(results.point_key(p), p) for _ in range(rounds) for p in sweep["todo"]]
    progress = runner.Progress(len(pending))
    done = 0
    for index in range(rounds):
        measured = index >= args.warmup
        name = str(index - args.warmup + 1) if measured else "warmup %d" % (index + 1)
        order = _round_order(sweep, index)
        record = {"round": name, "order": [results.label(p) for p in order],
                  "load_before": machine.load_average(), "started": machine.now()}
        started = time.monotonic()
        for point in order:
            key = results.point_key(point)
            done += 1
            progress.show(done, "round %s: %s" % (name, results.label(point)),
                          cost.left(pending[done - 1:]))
            began = time.monotonic()
            try:
                check, ms = runner.run_once(
                    runner.command(point["path"], point["n"], point["threads"],
                                   point["width"], point["ranks"], args.pin),
                    sweep["sets"][point["n"]]["folder"], args.timeout)
            except runner.RunError as e:
                point["verdict"] = "ERROR"
                point["message"] = "round %s: %s" % (name, e)
                progress.say("sweep: ERROR %s: %s" % (results.label(point),
                                                      point["message"]))
                continue
            finally:
                cost.record(key, point, time.monotonic() - began)
            point["checks"].append(check)
            if measured:
                point["round_times_ms"][name] = ms
        record["seconds"] = round(time.monotonic() - started, 3)
        record["load_after"] = machine.load_average()
        sweep["rounds"].append(record)
        if measured:
            judge(sweep)
            write(sweep)
    progress.clear()


# ---------------------------------------------------------------- judge


def _judge_point(sweep, point):
    args = sweep["args"]
    times = [point["round_times_ms"][r] for r in
             sorted(point["round_times_ms"], key=int)]
    point["times_ms"] = times
    if point["program"] not in stats.OWN_SCHEDULE_PROGRAMS:
        point["schedule_bound"], point["block_row_num"], point["chunk"] = \
            stats.schedule_bound(point["rows"], point["width"], point["threads"])
    point["date"] = machine.now()
    if not times or point["verdict"] == "ERROR":
        return
    if args.values == "int":
        bound = 0.0
    else:
        bound = stats.float_check_bound(
            point["inner"], sweep["sets"][point["n"]]["info"]["abs_product_sum"])
    point["check_result"] = stats.worst_check(point["checks"])
    point["check_bound"] = bound
    point["verdict"], point["message"] = stats.verdict(args.values, point["checks"], bound)
    if len(times) < args.repeat:
        point["verdict"] = None  # rounds still to come
    point.update(stats.time_stats(times))
    point["gflops"] = stats.gflops(point["rows"], point["inner"], point["cols"],
                                   point["time_median_ms"])
    point["gflops_best"] = stats.gflops(point["rows"], point["inner"],
                                        point["cols"], point["time_min_ms"])


def _add_relations(sweep, points):
    """pct_of_peak, start-up share and the paired ratio to vantor_blas."""
    peak = (sweep["peak"] or {}).get("by_threads", {})
    blas = {(p["n"], p["threads"], p["width"]): p for p in points
            if p["program"] == BASELINE and p.get("ranks") is None}
    for p in points:
        total = p["threads"] * (p.get("ranks") or 1)
        top = peak.get(str(total))
        p["pct_of_peak"] = (100.0 * p["gflops"] / top
                            if top and p.get("gflops") else None)
        start = sweep["startup"].get("%s/%d" % (p["program"], p["threads"]))
        if start is not None and p.get("ranks") is None:
            p["startup_ms"] = start
            mid = p.get("time_median_ms")
            p["startup_flag"] = bool(mid is not None and start > STARTUP_SHARE * mid)
        base = blas.get((p["n"], p["threads"], p["width"]))
        # Rounds pair only within one sweep: a point kept by --resume and
        # one measured now never shared a round.
        paired = base is not None and base.get("run") == p.get("run")
        ratios = stats.paired_ratios(p, base) if paired else []
        r = stats.ratio_stats(ratios)
        p["vs_blas_median"], p["vs_blas_min"], p["vs_blas_max"] = \
            r["median"], r["min"], r["max"]


def judge(sweep):
    for point in sweep["todo"]:
        _judge_point(sweep, point)
    points = everything(sweep)
    stats.add_scaling(points)
    _add_relations(sweep, points)
    roofline.annotate(points, sweep.get("ceilings"), sweep["peak"],
                      sweep["provenance"]["env"].get("VANTOR_ISA"))


def everything(sweep):
    return sweep["kept"] + sweep["todo"]


# ---------------------------------------------------------------- write


def document(sweep):
    args = sweep["args"]
    return {
        "provenance": sweep["provenance"], "provenance_id": sweep["provenance_id"],
        "point_provenance": sweep["point_provenance"],
        "build": sweep["build"], "machine": sweep["machine"], "date": sweep["date"],
        "sweep": {"command": ["./scripts/sweep"] + sweep["argv"], "n": args.n,
                  "threads": args.threads, "block": args.block,
                  "programs": sweep["paths"], "ranks": args.ranks,
                  "values": args.values, "seed": args.seed,
                  "order_seed": args.order_seed, "repeat": args.repeat,
                  "warmup": args.warmup, "pin": args.pin, "cache": args.cache,
                  "resumed": args.resume, "timeout": args.timeout},
        "peak": sweep["peak"], "ceilings": sweep.get("ceilings"),
        "startup_ms": sweep["startup"],
        "rounds": sweep["rounds"], "notes": sweep["notes"],
    }


def write(sweep):
    results.write_results(sweep["args"].out, document(sweep), everything(sweep))


# ---------------------------------------------------------------- main


def status(sweep, gate):
    """Names every point that failed its check; the exit status."""
    points = everything(sweep)
    for p in points:
        if p.get("verdict") == "FAIL":
            print("sweep: FAIL %s: %s" % (results.label(p), p["message"]),
                  file=sys.stderr)
    failed = sum(1 for p in points if p.get("verdict") == "FAIL")
    errors = sum(1 for p in points if p.get("verdict") == "ERROR")
    print("\n%d points: %d passed, %d FAIL, %d ERROR; results in %s"
          % (len(points), len(points) - failed - errors, failed, errors,
             sweep["args"].out))
    return 1 if failed or errors or gate else 0


def main(argv, root):
    if argv[:1] == ["compare"]:
        return compare.main(argv[1:])
    if argv[:1] == ["gbench-shared"]:
        return gbench.main(argv[1:])
    args = parse_args(argv, root)

    def say(line):
        print(line, file=sys.stderr, flush=True)
    try:
        sweep = plan(args, root, say)
    except Refusal as e:
        say("sweep: %s" % e)
        return 2
    sweep["argv"] = list(argv)
    sweep["date"] = machine.now()
    sweep["machine"] = machine.fingerprint(sweep["paths"].get(BASELINE))
    run(sweep, say=say)
    judge(sweep)
    write(sweep)
    doc = document(sweep)
    text = summary.write_summary(args.out, doc, everything(sweep))
    plots.draw_all(everything(sweep), doc, args.out, args.dpi)
    sys.stdout.write(text)
    gate = 0
    if args.baseline:
        gate = compare.against(args.baseline, os.path.join(args.out, "results.json"),
                               args.max_slowdown)
        if gate == 2:
            return 2
    return status(sweep, gate)
