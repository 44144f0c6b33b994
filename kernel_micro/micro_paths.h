// SPDX-License-Identifier: BSD-3-Clause
// The two paths of the micro kernel, each in its own translation unit with
// its own instruction-set flags, and the plan both follow. Internal to
// kernel_micro.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"

// One packed copy of B that the workers of one product read in common (the
// tiles schedule): the panels of depth chunk q and block column U (as
// micro_path::pack_b lays them out) at floats + (q cols + U) piece_floats.
// state[q cols + U] is 0 while nobody has packed that piece, 1 once a worker
// has claimed it (it packs it at once, waiting for nothing), 2 when it is
// complete; the worker that claims a piece stores 2 with release order after
// packing it, and a reader uses it only after reading 2 with acquire order.
// A worker never waits for a worker that has not claimed anything, so
// workers that never start cannot hold the others up.
struct micro_shared_b {
  float* floats;
  std::atomic<uint32_t>* state;
  int32_t cols;
  size_t piece_floats;
};

// Called by the worker that claimed a shared piece, before it packs it;
// null outside tests (which set it to make packers slow).
extern void (*micro_shared_pack_pause)();

// Waits until *state reads 2 (acquire): a short spin, then yielding the
// processor, so that many more workers than cores still let the packer run.
void micro_wait_for_piece(const std::atomic<uint32_t>* state);

// One product region: C(I, U) += sum over every K of A(I, K) x B(K, U) for
// block rows I in [row_begin, row_end) and block columns U in
// [col_begin, col_end), every element receiving its products in ascending k.
struct micro_job {
  const block_matrix* a;
  const block_matrix* b;
  block_matrix* c;
  int32_t row_begin, row_end;
  int32_t col_begin, col_end;
  // The part of the last-level cache this worker may fill with C: block
  // columns are taken in runs whose C rows of one group fit it.
  size_t cache_bytes;
  // The shared packed B, or null: each worker packs B in its workspace.
  const micro_shared_b* shared_b = nullptr;
};

// The last-level cache of this processor in bytes (sysfs, read once).
size_t micro_last_level_bytes();

// How a region of blocks of edge `edge` is cut (micro_plan_of):
//   depth chunks: for edge <= micro_piece_depth, chunk_blocks =
//     min(16, ceil(256 / edge)) (1 below edge 16) whole K blocks at a time; for
//     wider blocks each K block in pieces of micro_piece_depth (the last
//     shorter); chunk_depth is the most k one chunk holds; chunks ascending.
//   row groups: group_blocks block rows (2 to max(2, edge / 4)), so that the
//     packed A of one group and chunk is about twice the second-level cache.
//   strip_block: strips of A run against one B panel before the next panel,
//     so that those strips stay in the second-level cache.
// Workspace, in floats from its start: the B panels of one chunk and block
// column (chunk_depth x ceil(edge / nr) nr), then the A strips of one group
// and chunk (ceil(rows / 6) 6 x chunk_depth x a_width), then one 6 x nr edge
// tile.
constexpr int32_t micro_piece_depth = 512;

struct micro_plan {
  int32_t edge;
  int32_t chunk_blocks;
  int32_t chunk_depth;
  int32_t group_blocks;
  int32_t strip_block;
};

// The end of the depth chunk that starts at k0 of a depth of `depth`.
inline int32_t micro_chunk_end(const micro_plan& plan, int32_t k0,
                               int32_t depth) {
  const int32_t e = plan.edge;
  int64_t end;
  if (e <= micro_piece_depth) {
    end = int64_t{k0} + int64_t{plan.chunk_blocks} * e;
  } else {
    const int64_t block_end = (int64_t{k0} / e + 1) * e;
    end = int64_t{k0} + micro_piece_depth;
    if (end > block_end) end = block_end;
  }
  return end < depth ? static_cast<int32_t>(end) : depth;
}

// a_width: floats one packed A value takes (1 avx2, 4 sse2).
micro_plan micro_plan_of(int32_t edge, int32_t a_width);

// Floats of workspace a region with this plan uses, with `rows` rows in its
// largest group and panels nr wide.
size_t micro_plan_floats(const micro_plan& plan, int32_t rows, int32_t a_width,
                         int32_t nr);

void micro_run_sse2(const micro_job& job, const micro_plan& plan,
                    void* workspace);
void micro_run_avx2(const micro_job& job, const micro_plan& plan,
                    void* workspace);
