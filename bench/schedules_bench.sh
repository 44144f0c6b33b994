#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# vantor_micro's schedules against OpenBLAS on the same cores, in
# interleaved rounds: each round runs vantor_blas (OpenBLAS's own kernel:
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset for it alone) and then
# vantor_micro under every schedule, each pinned with taskset, and the
# table gives T(OpenBLAS) / T(schedule) per round, median (min-max), and
# T(rows) / T(schedule), median.
#
#   bench/schedules_bench.sh [--build DIR] [--n N] [--width W]
#                            [--cores "LIST:P ..."] [--rounds K]
#                            [--schedules "rows tiles ..."] [--isa PATH]
#                            [--inputs DIR]
#
#   --build      folder holding vantor_micro, vantor_blas, vantor_gen
#                (default build/release)
#   --n          matrix size (default 4096)
#   --width      block width (default 128)
#   --cores      core lists and thread counts, LIST:P (default
#                "14:1 13-14:2 11-14:4 7-14:8 0-N:all", the last all cores)
#   --rounds     rounds (default 7)
#   --schedules  VANTOR_SCHEDULE values (default "rows tiles strips guided
#                auto")
#   --isa        VANTOR_ISA for vantor_micro (default: its own choice)
#   --inputs     folder for aN, bN and cN.matrix (default a temporary one,
#                removed on exit; made with vantor_gen when missing)
#
# A run that does not print "Check Result: 0.0" stops the bench. Times are
# the programs' own T= lines.
set -eu
build=build/release n=4096 width=128 rounds=7 isa="" inputs=""
schedules="rows tiles strips guided auto"
last=$(($(nproc) - 1))
cores="14:1 13-14:2 11-14:4 7-14:8 0-$last:$((last + 1))"
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --n) n=$2; shift 2 ;;
    --width) width=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --schedules) schedules=$2; shift 2 ;;
    --isa) isa=$2; shift 2 ;;
    --inputs) inputs=$2; shift 2 ;;
    *) echo "schedules_bench.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
for p in vantor_micro vantor_blas vantor_gen; do
  [ -x "$build/$p" ] || { echo "schedules_bench.sh: no $build/$p" >&2; exit 2; }
done
made=""
if [ -z "$inputs" ]; then
  inputs=$(mktemp -d)
  made=$inputs
fi
results=$(mktemp)
trap 'rm -f "$results"; [ -z "$made" ] || rm -rf "$made"' EXIT
mkdir -p "$inputs"
cd "$inputs"
[ -f "a$n.matrix" ] || "$build/vantor_gen" "$n" >/dev/null

# One run: its T in ms, or stop when its check is not 0.0.
one() {
  local out
  out=$("$@" 2>&1) || { echo "schedules_bench.sh: $* failed: $out" >&2; exit 1; }
  case $out in
    *"Check Result: 0.0"*) ;;
    *) echo "schedules_bench.sh: $* printed: $out" >&2; exit 1 ;;
  esac
  echo "$out" | sed -n 's/^T= *\([0-9.]*\).*/\1/p'
}

echo "# N $n, W $width, $rounds rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for set in $cores; do
  list=${set%%:*} threads=${set##*:}
  for r in $(seq "$rounds"); do
    t=$(one env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
      taskset -c "$list" "$build/vantor_blas" "$n" "$threads" "$width")
    echo "$threads $list $r blas $t" >> "$results"
    for s in $schedules; do
      t=$(one env VANTOR_SCHEDULE="$s" ${isa:+VANTOR_ISA=$isa} \
        taskset -c "$list" "$build/vantor_micro" "$n" "$threads" "$width")
      echo "$threads $list $r $s $t" >> "$results"
    done
  done
done
echo "# load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$results" "$schedules" <<'EOF'
import collections
import statistics
import sys

times = collections.defaultdict(dict)
order = []
for line in open(sys.argv[1]):
    threads, cores, r, what, ms = line.split()
    key = (int(threads), cores)
    if key not in order:
        order.append(key)
    times[key].setdefault(what, {})[r] = float(ms)
names = sys.argv[2].split()


def ratios(t, a, b):
    return sorted(t[a][r] / t[b][r] for r in t[b] if r in t[a])


print("| threads (cores) | " + " | ".join(s + " x OpenBLAS" for s in names)
      + " | " + " | ".join(s + " / rows" for s in names if s != "rows")
      + " |")
print("|---|" + "---|" * (2 * len(names) - ("rows" in names)))
for key in order:
    t = times[key]
    cells = []
    for s in names:
        x = ratios(t, "blas", s)
        cells.append("%.2f (%.2f-%.2f)" % (statistics.median(x), x[0], x[-1]))
    if "rows" in names:
        for s in names:
            if s != "rows":
                cells.append("%.2f" % statistics.median(ratios(t, "rows", s)))
    print("| %d (%s) | %s |" % (key[0], key[1], " | ".join(cells)))
EOF
