#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The alpha-beta model of vantor_mpi's process grid, per panel step.

Square N, width E dividing N, a pr x pc grid with one rank per node. At
each depth step of w = D * E columns the holder of both panels (the rank
whose grid row holds the step's B rows and whose grid column holds its A
columns) sends its piece of A to the pc - 1 others of its grid row and its
piece of B to the pr - 1 others of its grid column, one message per peer,
through one link:

    comm(step)    = alpha * (pc - 1 + pr - 1)
                  + beta * 4 * w * N * ((pc - 1) / pr + (pr - 1) / pc)
    compute(step) = 2 * (N / pr) * (N / pc) * w / rate

The steps are D blocks deep, cut shorter at the depth cuts of A (N/pc)
and of B (N/pr). Panels move one step ahead of the workers, so

    T = comm(step 1) + sum over s of max(compute(step s), comm(step s + 1))
        + compute(last step)

(the first step's panels before any product, the last step's products
after every panel).

Memory per rank: 16 N^2 / P + 8 D E N (1/pr + 1/pc) + 16 MiB (the tiles
of A, B, C and the reference, two receive buffers per operand, the read
buffer). Bytes received per rank: 4 N^2 ((1 - 1/pc) / pr + (1 - 1/pr) / pc).

    bench/mpi_projection.py [--n 65536] [--width 128] [--rate GFLOPS]
                            [--nodes 4 16 64] [--check]

Each node count is shown on its squarest grid over every link, and on
1 x P over 10 GbE for comparison. --check prints the model for the runs
measured on the namespace network (4 hosts x 2 workers) instead.
"""
import argparse
import math

MIB = 1 << 20

# name: (alpha in s, beta in s per byte)
LINKS = {
    "test network, plain veth": (18.4e-6, 0.376e-9),
    "test network, 25 MiB/s tbf": (17.2e-6, 39.9e-9),
    "10 GbE (assumed)": (20e-6, 1 / 1.25e9),
    "InfiniBand (assumed)": (2e-6, 1 / 12.5e9),
}


def squarest(p):
    pr = max(d for d in range(1, int(math.isqrt(p)) + 1) if p % d == 0)
    return pr, p // pr


def depth_blocks(n, e, pr, pc):
    blocks = n // e
    slot = 4 * e * e
    if pr * pc == 1:
        return blocks
    largest = max(math.ceil(blocks / pr) * slot, math.ceil(blocks / pc) * slot)
    return max(1, (4 * MIB) // largest)


def cuts(blocks, parts):
    return {k * blocks // parts for k in range(parts + 1)}


def step_widths(n, e, pr, pc):
    """The depth of every panel step in elements: D blocks at a time,
    cut shorter at the depth cuts of A (by grid column) and B (by grid
    row)."""
    blocks = n // e
    d = depth_blocks(n, e, pr, pc)
    edges = sorted(cuts(blocks, pc) | cuts(blocks, pr))
    widths = []
    for begin, end in zip(edges, edges[1:]):
        for k in range(begin, end, d):
            widths.append(min(d, end - k) * e)
    return d, widths


def model(n, e, pr, pc, rate, alpha, beta):
    d, widths = step_widths(n, e, pr, pc)

    def comm(w):
        return alpha * (pc - 1 + pr - 1) + beta * 4 * w * n * (
            (pc - 1) / pr + (pr - 1) / pc)

    def compute(w):
        return 2 * (n / pr) * (n / pc) * w / rate

    total = comm(widths[0]) + compute(widths[-1]) + sum(
        max(compute(a), comm(b)) for a, b in zip(widths, widths[1:]))
    p = pr * pc
    memory = 16 * n * n / p + 8 * d * e * n * (
        (1 / pr if pc > 1 else 0) + (1 / pc if pr > 1 else 0)) + 16 * MIB
    received = 4 * n * n * ((1 - 1 / pc) / pr + (1 - 1 / pr) / pc)
    w = widths[0]
    return {"w": w, "steps": len(widths), "comm": comm(w),
            "compute": compute(w), "memory": memory, "received": received,
            "T": total, "compute_total": sum(map(compute, widths)),
            "comm_total": sum(map(comm, widths))}


def projection(args):
    print(f"N {args.n}, width {args.width}, {args.rate:g} GFLOP/s per node")
    print("| nodes | grid | memory per rank | received per rank | steps "
          "| compute | link | comm per step / compute per step | T |")
    print("|---|---|---|---|---|---|---|---|---|")
    for p in args.nodes:
        pr, pc = squarest(p)
        cases = [(pr, pc, link) for link in LINKS]
        cases.append((1, p, "10 GbE (assumed)"))
        for pr, pc, link in cases:
            alpha, beta = LINKS[link]
            m = model(args.n, args.width, pr, pc, args.rate * 1e9, alpha,
                      beta)
            print(f"| {p} | {pr} × {pc} | {m['memory'] / (1 << 30):.2f} GiB "
                  f"| {m['received'] / 1e9:.2f} GB | {m['steps']} "
                  f"| {m['compute_total']:.0f} s | {link} "
                  f"| {m['comm'] * 1e3:.1f} / {m['compute'] * 1e3:.1f} ms "
                  f"| {m['T']:.0f} s |")


def check():
    # 4 hosts x 2 workers; the node rate is a quarter of vantor_micro's
    # measured 8-worker rate (N 4096: 414 ms, the median of three rounds).
    rate = 2 * 4096 ** 3 / 0.414 / 4
    runs = [(4096, "test network, plain veth"),
            (2048, "test network, 25 MiB/s tbf"),
            (1024, "test network, 25 MiB/s tbf")]
    for n, link in runs:
        alpha, beta = LINKS[link]
        for pr, pc in [(1, 4), (2, 2), (4, 1)]:
            m = model(n, 128, pr, pc, rate, alpha, beta)
            print(f"N {n}, {link}, {pr}x{pc}: {m['steps']} steps of "
                  f"{m['w']}, compute {m['compute_total'] * 1e3:.0f} ms, "
                  f"comm {m['comm_total'] * 1e3:.0f} ms, "
                  f"T {m['T'] * 1e3:.0f} ms, received per rank "
                  f"{m['received']:.0f} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=65536)
    parser.add_argument("--width", type=int, default=128)
    parser.add_argument("--rate", type=float, default=332.0,
                        help="GFLOP/s per node")
    parser.add_argument("--nodes", type=int, nargs="+", default=[4, 16, 64])
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.check:
        check()
    else:
        projection(args)


if __name__ == "__main__":
    main()
