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
// its operands into the worker's workspace and runs tiles of mr rows of C
// through the vector registers, mr and nr the path's (the table below):
// depth in chunks of whole K blocks of at least micro_depth_chunk (wider
// blocks in pieces of the path's piece depth), ascending; block rows in
// groups sized from the second-level cache; for each group and chunk the
// group's rows of A are packed once into strips of mr rows by k, and for
// each block column U the chunk of B is packed once into panels nr columns
// wide (+0.0 past the block's width, never stored) and used by every strip
// of the group. Each tile of C is loaded into registers, gets a * b added
// for every k of the chunk in ascending order, and is stored after the
// last; holding a sum in a register from one k to the next rounds exactly
// as storing and reloading it, so each element still sees c = c + a * b for
// ascending k. Edges: the last strip of a group may have fewer than mr rows
// and runs a tile of its own height; a panel narrower than nr works on a
// copy of the C tile in the workspace, and only its columns are copied back.
// Nothing outside the blocks' width * height elements is read, and only C's
// elements are written. No state, no allocation, no lock: calls with
// different workspaces and disjoint C blocks may run at the same time.
//
// Paths (micro_path_table). avx2: tiles of 6 x 16 (two 8-lane vectors per
// row, twelve accumulators), compiled for AVX2 without FMA, the whole tile's
// loop scheduled by hand four k an iteration so that nothing leaves the
// registers. sse2: 6 x 8 (two 4-lane vectors per row); SSE2 has no
// broadcast load, so the A strips hold every value in four lanes. All give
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

// The least depth of a chunk of whole K blocks (blocks of edge E up to the
// path's piece depth are taken min(16, ceil(256 / E)) (1 below E 16) at a
// time).
constexpr int32_t micro_depth_chunk = 256;

enum class micro_isa { sse2, avx2, avx512 };

struct micro_job;
struct micro_plan;

// One row of the path table: everything the dispatch, the plan, the
// workspace sizes, prepare()'s refusal, the tests and the bench know of a
// path.
struct micro_path_entry {
  micro_isa isa;
  const char* name;       // VANTOR_ISA's value: "sse2", "avx2", "avx512"
  int32_t vector_floats;  // lanes of one vector
  int32_t mr;             // rows of a tile of C in registers
  int32_t nr;             // columns of a tile (two vectors)
  int32_t a_width;        // floats one packed A value takes
  // The least depth of a chunk of whole K blocks (micro_depth_chunk or
  // more): blocks of edge E up to piece_depth are taken min(16,
  // ceil(chunk_depth / E)) (1 below E 16) at a time.
  int32_t chunk_depth;
  int32_t piece_depth;  // K blocks wider than this run in pieces of it
  // Each strip of A against every panel of B before the next strip (the
  // strip stays in the first-level cache, the panels come from the second),
  // rather than runs of strips against each panel.
  bool strip_by_strip;
  // Whether this processor and its operating system run the path
  // (platform/cpu.h).
  bool (*supported)();
  // A region on this path (kernel_micro/micro_paths.h).
  void (*run)(const micro_job& job, const micro_plan& plan, void* workspace);
};

// The paths, narrowest first; the default is the widest supported one.
extern const micro_path_entry* const micro_path_table[];
extern const int32_t micro_path_count;

// The table's row of `isa`.
const micro_path_entry& micro_path_of(micro_isa isa);

// The path's name ("sse2", "avx2", "avx512").
const char* micro_isa_name(micro_isa isa);

// Whether this processor and its operating system run the path: SSE2 always
// (x86-64), the others when the CPU probe says so (platform/cpu.h).
bool micro_isa_supported(micro_isa isa);

// The widest path this processor runs.
micro_isa micro_widest_supported();

// Bytes of workspace one call needs for blocks of edge at most `edge` on any
// path (0 when edge < 1), a multiple of 64. With kc the deepest chunk
// (min(16, ceil(256 / edge)) (1 below edge 16) edge for edge up to the
// path's piece depth P, else P), G the block rows of a group
// (floor(2 L2 / (4 edge kc aw)) kept within 2 and max(2, edge / 4)), L2 the
// second-level cache in bytes, mr, nr and aw the path's, R = ceil(G edge /
// mr) mr the rows of a group: the B panels of one chunk, the A strips of one
// group and chunk, one edge tile and the addresses of a group's rows of C,
//   4 (kc ceil(edge / nr) nr + R kc aw + mr nr) + 8 R,
// the largest over the paths. With L2 = 512 KiB, on avx2 (P 512): 1.1 MiB
// at edge 64 and 128, 1.3 MiB at 256, 3.0 MiB at 512, 10 MiB at 2048. Under
// the tiles, strips and guided schedules with more than one worker, the
// workers of a product also share one packed copy of B, held for them by
// the program (worker/product_share.h; not part of this figure): for each depth
// chunk and block column of B, kc ceil(edge / nr) nr floats (kc the deepest
// chunk, no deeper than A's width), about B's own size.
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

// A region the worker layer hands over (worker/mul_task.h), on the given
// path: micro_multiply_region_on over its blocks, only C's rows
// [c_row_begin, c_row_end) of them, reading B from region.shared_b when
// there is one, after packing its share of the pieces ahead (pack_part).
// Pieces of the shared copy are cut as micro_shared_layout_on says.
void micro_run_region_on(micro_isa isa, const work_region& region);

// How the path cuts its packed B of the product A x B into shareable pieces:
// one per depth chunk and block column (nothing when the product is empty);
// its row grain is the path's mr.
shared_layout micro_shared_layout_on(micro_isa isa, const block_matrix* a,
                                     const block_matrix* b);

// A worker's whole share of the product under `schedule` on the given path:
// the worker layer's regions (run_share_regions) run by micro_run_region_on.
void micro_run_share(micro_isa isa, work_schedule schedule,
                     const mul_task* task);

// The kernel policy of vantor_micro and vantor_mpi (worker/block_kernel.h):
// blocks on 64-byte boundaries (whole cache lines; the kernel itself needs no
// more than a float's alignment), a workspace per worker, whole regions of
// the schedule the worker layer chose (worker/schedule.h).
struct micro_kernel {
  static constexpr size_t block_alignment = 64;
  // Chooses the path once, before any timed work: VANTOR_ISA (a name of the
  // path table) when set and not empty, otherwise the widest supported.
  // Returns nullptr, or a one-line reason when VANTOR_ISA names an unknown
  // path ("VANTOR_ISA is '<value>'; it must be sse2, avx2 or avx512", the
  // names of the table) or one this processor lacks.
  static const char* prepare();
  // The path prepare() chose (sse2 before any call).
  static micro_isa chosen();
  // For the path prepare() chose.
  static size_t workspace_bytes(int32_t edge) {
    return micro_workspace_bytes_on(chosen(), edge);
  }
  // C block += A block x B block on the chosen path; `workspace` is this
  // worker's own, as micro_multiply_on asks.
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void* workspace);
  // One region of a worker's share on the chosen path (micro_run_region_on):
  // what the workers of vantor_micro and vantor_mpi run.
  static void run_region(const work_region& region);
  // The cut of the chosen path's packed B (micro_shared_layout_on).
  static shared_layout shared_b_layout(const block_matrix* a,
                                       const block_matrix* b);
};
