// SPDX-License-Identifier: BSD-3-Clause
// What the paths of the micro kernel share: the region a path runs, the plan
// of its loop nest (sized from the path's row of the table and the caches),
// and the path entries, each defined in its own translation unit with its
// own instruction-set flags. Internal to kernel_micro.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel_micro/micro_kernel.h"
#include "matrix/block_matrix.h"
#include "worker/shared_pack.h"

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
  // The packed B the product's workers share (pieces as the plan cuts them,
  // each piece_floats = plan.chunk_depth ceil(edge / nr) nr floats at most),
  // or null: the path packs B in its workspace.
  const shared_pieces* shared_b = nullptr;
};

// The second-level and last-level caches of this processor in bytes
// (platform/caches.h; 512 KiB and the second level, or 8 MiB, when sysfs
// says nothing).
size_t micro_second_level_bytes();
size_t micro_last_level_bytes();

// How a region of blocks of edge `edge` is cut on one path (micro_plan_of):
//   depth chunks: for edge <= piece_depth, chunk_blocks =
//     min(16, ceil(micro_depth_chunk / edge)) (1 below edge 16) whole K
//     blocks at a time; for wider blocks each K block in pieces of
//     piece_depth (the last shorter); chunk_depth is the most k one chunk
//     holds; chunks ascending.
//   row groups: group_blocks block rows (2 to max(2, edge / 4)), so that the
//     packed A of one group and chunk is about twice the second-level cache.
//   strip_block: strips of A run against one B panel before the next panel,
//     so that those strips stay in the second-level cache.
// Workspace, in floats from its start: the B panels of one chunk and block
// column (chunk_depth x ceil(edge / nr) nr), then the A strips of one group
// and chunk (ceil(rows / mr) mr x chunk_depth x a_width), then one mr x nr
// edge tile, then the addresses of the group's rows of C.
struct micro_plan {
  int32_t edge;
  int32_t mr, nr, a_width;
  int32_t piece_depth;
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
  if (e <= plan.piece_depth) {
    end = int64_t{k0} + int64_t{plan.chunk_blocks} * e;
  } else {
    const int64_t block_end = (int64_t{k0} / e + 1) * e;
    end = int64_t{k0} + plan.piece_depth;
    if (end > block_end) end = block_end;
  }
  return end < depth ? static_cast<int32_t>(end) : depth;
}

micro_plan micro_plan_of(int32_t edge, const micro_path_entry& path);

// Floats of workspace a region with this plan uses, with `rows` rows in its
// largest group.
size_t micro_plan_floats(const micro_plan& plan, int32_t rows);

// The rows of the path table, one per translation unit.
extern const micro_path_entry micro_sse2_path;
extern const micro_path_entry micro_avx2_path;
extern const micro_path_entry micro_avx512_path;
