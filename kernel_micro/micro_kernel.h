// SPDX-License-Identifier: BSD-3-Clause
// The block kernel of vantor_micro: C += A x B with an mr x nr block of C
// held in vector registers across a whole depth chunk, on the widest
// instruction set this processor and its operating system support.
//
// Operation. With h = A height, d = A width and w = B width, every element
// C(r, j), r < h, j < w, gets the products A(r, k) * B(k, j) added to it for
// k = 0, 1, ..., d - 1 in that order, each product rounded to single
// precision and each sum rounded to single precision: bit for bit what the
// plain loop `c = c + a * b` over ascending k computes in float, and what
// vantor_sse's tile kernel computes. Multiplies and adds are separate
// instructions (never fused), subnormals are neither flushed nor read as
// zero, NaN and infinity propagate. An extent of 0 or less leaves C
// unchanged.
//
// How. A call (one block triple, or a region of whole blocks of C) packs
// its operands into the worker's workspace and runs 6-row tiles of C through
// the vector registers: depth in chunks of whole K blocks of at least
// micro_depth_chunk (wider blocks in pieces of micro_piece_depth), ascending;
// block rows in groups sized from the second-level cache; for each group and
// chunk the group's rows of A are packed once into strips of 6 rows by k,
// and for each block column U the chunk of B is packed once into panels nr
// columns wide (+0.0 past the block's width, never stored) and used by every
// strip of the group. Each tile of C is loaded into registers, gets a * b
// added for every k of the chunk in ascending order, and is stored after the
// last; holding a sum in a register from one k to the next rounds exactly as
// storing and reloading it, so each element still sees c = c + a * b for
// ascending k. Edges: the last strip of a group may have fewer than 6 rows
// and runs a tile of its own height; a panel narrower than nr works on a
// copy of the C tile in the workspace, and only its columns are copied back.
// Nothing outside the blocks' width * height elements is read, and only C's
// elements are written. No state, no allocation, no lock: calls with
// different workspaces and disjoint C blocks may run at the same time.
//
// Paths. avx2: tiles of 6 x 16 (two 8-lane vectors per row, twelve
// accumulators), compiled for AVX2 without FMA, the whole tile's loop
// scheduled by hand four k an iteration so that nothing leaves the
// registers. sse2: 6 x 8 (two 4-lane vectors per row); SSE2 has no
// broadcast load, so the A strips hold every value in four lanes. Both give
// the same bits.
//
// Fields read: A width, height and data; B and C width and data. Each block
// uses its own width as row stride. The caller guarantees that the blocks fit
// together (C height == A height, A width == B height, C width == B width).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"
#include "worker/mul_task.h"

// The least depth of a chunk of whole K blocks (blocks of edge E <= 512 are
// taken min(16, ceil(256 / E)) (1 below E 16) at a time).
constexpr int32_t micro_depth_chunk = 256;

// How the C blocks are shared out over the workers: the shared whole block
// rows (rows, the default) or contiguous runs of C blocks (tiles).
enum class micro_schedule { rows, tiles };

// "rows" or "tiles".
const char* micro_schedule_name(micro_schedule schedule);

enum class micro_isa { sse2, avx2 };

// "sse2" or "avx2".
const char* micro_isa_name(micro_isa isa);

// Whether this processor and its operating system run the path: SSE2 always
// (x86-64), AVX2 when the CPU probe says so (platform/cpu.h).
bool micro_isa_supported(micro_isa isa);

// Bytes of workspace one call needs for blocks of edge at most `edge` on any
// path (0 when edge < 1), a multiple of 64. With kc the deepest chunk
// (min(16, ceil(256 / edge)) (1 below edge 16) edge for edge <= 512, else 512),
// G the block rows of a group (floor(2 L2 / (4 edge kc aw)) kept within 2 and
// max(2, edge / 4)), L2 the second-level cache in bytes, aw 1 and nr 16 on
// avx2, aw 4 and nr 8 on sse2, R = ceil(G edge / 6) 6 the rows of a group:
// the B panels of one chunk, the A strips of one group and chunk, one edge
// tile and the addresses of a group's rows of C,
//   4 (kc ceil(edge / nr) nr + R kc aw + 6 nr) + 8 R,
// the larger of the two paths. With L2 = 512 KiB, on avx2: 1.1 MiB at edge
// 64 and 128, 1.3 MiB at 256, 3.0 MiB at 512, 10 MiB at 2048. Under the
// tiles schedule with more than one worker, the workers of a product also
// share one packed copy of B, allocated by the first of them to start and
// freed by the last to end (not part of this figure): for each depth chunk
// and block column of B, kc ceil(edge / nr) nr floats (kc the deepest chunk,
// no deeper than A's width), about B's own size.
size_t micro_workspace_bytes(int32_t edge);

// The same for one path only (what a worker on that path needs).
size_t micro_workspace_bytes_on(micro_isa isa, int32_t edge);

// One block product on the given path, which must be supported. `workspace`:
// 64-byte aligned, at least micro_workspace_bytes(edge of the blocks) bytes,
// used by this call only.
void micro_multiply_on(micro_isa isa, const matrix_block* a,
                       const matrix_block* b, matrix_block* c, void* workspace);

// C(I, U) += sum over K of A(I, K) x B(K, U) for block rows I in
// [row_begin, row_end) and block columns U in [col_begin, col_end) of three
// blocked matrices that fit together, on the given path: the loop nest
// above, every element of C receiving its products in ascending k.
// `workspace`: 64-byte aligned, at least micro_workspace_bytes(edge) bytes,
// edge = min(E, largest extent of A and B), used by this call only. Calls
// on disjoint C blocks may run at the same time. `workers`: how many calls
// run at once, sharing the last-level cache (block columns are taken in runs
// whose C fits this call's part of it; the bits do not depend on it).
void micro_multiply_region_on(micro_isa isa, const block_matrix* a,
                              const block_matrix* b, block_matrix* c,
                              int32_t row_begin, int32_t row_end,
                              int32_t col_begin, int32_t col_end,
                              void* workspace, int32_t workers = 1);

// A worker's whole share of the product under `schedule`: rows, the block
// rows of part_share(block rows, row_part, row_part_num) by every block
// column; tiles, the C blocks of tile_share. task->workspace as above.
// Under tiles with row_part_num > 1, the workers of one product (the same
// a, b, c and row_part_num, running at the same time) read B from one packed
// copy: each piece (a depth chunk of one block column) is packed by the
// first worker that needs it and read by the others once it is complete
// (no lock in the loop nest; a worker waits only for a piece another worker
// is packing, never for a worker that has not started). B must not change
// while any worker of the product runs.
void micro_run_share(micro_isa isa, micro_schedule schedule,
                     const mul_task* task);

// The kernel policy of vantor_micro and vantor_mpi (worker/block_kernel.h):
// blocks on 64-byte boundaries (whole cache lines; the kernel itself needs no
// more than a float's alignment), a workspace per worker.
struct micro_kernel {
  static constexpr size_t block_alignment = 64;
  // Chooses the path once, before any timed work: VANTOR_ISA (sse2 or avx2)
  // when set, otherwise avx2 where supported, else sse2; and the schedule:
  // VANTOR_SCHEDULE (rows or tiles), rows when unset or empty. Returns
  // nullptr, or a one-line reason when VANTOR_ISA names an unknown path or
  // one this processor lacks, or VANTOR_SCHEDULE an unknown schedule.
  static const char* prepare();
  // The path prepare() chose (sse2 before any call).
  static micro_isa chosen();
  // The schedule prepare() chose (rows before any call).
  static micro_schedule schedule();
  // For the path prepare() chose.
  static size_t workspace_bytes(int32_t edge) {
    return micro_workspace_bytes_on(chosen(), edge);
  }
  // C block += A block x B block on the chosen path; `workspace` is this
  // worker's own, as micro_multiply_on asks.
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void* workspace);
  // The worker's whole share on the chosen path and schedule
  // (micro_run_share): what the workers of vantor_micro run.
  static void run_share(const mul_task* task);
  // Block rows [rows.begin, rows.end) by every block column of blocked A,
  // B and C on the chosen path (micro_multiply_region_on), for callers with
  // their own schedule, such as vantor_mpi's panel workers; `workers` of
  // them run at once.
  static void multiply_rows(const block_matrix* a, const block_matrix* b,
                            block_matrix* c, part_range rows, void* workspace,
                            int32_t workers);
};
