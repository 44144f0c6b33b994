// SPDX-License-Identifier: BSD-3-Clause
// The depth panels that move along the process grid, and their storage
// (the grid's cut, tiles and panel owners: mpi/distribution.h).
//
// Panels. The depth is walked in panels of whole blocks, ascending; no panel
// crosses a boundary of either depth cut, so each has one owner column for A
// and one owner row for B. For panel p, the A panel travels along each grid
// row and the B panel along each grid column (SUMMA) in a ring: from the
// owner to the next rank of the row (column), which passes it on chunk by
// chunk to the next, and so on to the rank before the owner, so that every
// link carries one copy of it whatever the grid. Every rank then adds A
// panel x B panel into its tile of C. Over the panels in order, every C
// block gets its products in ascending depth, as in one process, and every
// rank gets the owner's bytes.
//
// Storage. A panel is one contiguous buffer of fixed slots, one per block,
// in the order of its block records (A: tile block rows x panel depth, B:
// panel depth x tile block columns); a slot holds the largest block of that
// operand that the matrices have (min(E, extent) each way, in whole 64-byte
// lines), so the buffer moves as bytes and every rank sees the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "matrix/block_matrix.h"
#include "mpi/distribution.h"
#include "worker/mul_task.h"

// Block depth of the panels: as many blocks as fit `target_bytes` in the
// larger of a full A panel and a full B panel (at least 1): deep enough that
// C is not walked once per block of depth, small enough that the first
// panel, which no work hides, is short.
int32_t panel_depth_for(int64_t a_panel_block_bytes,
                        int64_t b_panel_block_bytes, int64_t target_bytes);

// Panels aim at 4 MiB (faster than 1, 8 and 16 MiB in trials at N 4096,
// width 128, and than one block row).
constexpr int64_t panel_target_bytes = int64_t{4} << 20;

// Panels move in chunks of 256 KiB, each passed on as soon as it arrived,
// with at most 4 chunks of a panel on their way from one rank to the next:
// a chunk arriving is progress (mpi/agreement.h), so a link that moves
// 256 KiB within the progress bound never looks lost (on 1.5 Mbit/s, with a
// row and a column panel sharing the link, about 3 s a chunk), and 1 MiB in
// flight keeps a link of 20 ms round trips near 50 MB/s.
constexpr size_t panel_chunk_bytes = size_t{256} << 10;
constexpr int32_t panel_chunks_ahead = 4;

// One operand's panels: which blocks of the other dimension a rank holds
// (A: its tile's block rows; B: its tile's block columns), and the extents
// that give every block its size.
struct panel_shape {
  bool a_side;            // true: A (blocks x depth), false: B (depth x blocks)
  part_range across;      // tile block rows of A / block columns of B
  int32_t across_extent;  // A's height / B's width
  int32_t depth_extent;   // A's width = B's height
  int32_t each_block_width;  // E
  size_t slot_bytes;         // bytes of one block's slot
};

// The slot of blocks at most `rows` x `cols` elements.
size_t slot_bytes_for(int32_t rows, int32_t cols);

// Bytes of the panel of `depth` blocks: blocks across x depth x slot.
size_t panel_bytes(const panel_shape& shape, int32_t depth);

// Points `view` (with `records`, room for blocks across x depth) at a panel
// of depth blocks [first, first + count) held in `storage`.
void point_panel(const panel_shape& shape, unsigned char* storage,
                 int32_t first, int32_t count, matrix_block* records,
                 block_matrix* view);

// Points the records of a whole tile (blocks across x depth blocks of
// `depth`) at the slots of the owner's panels, so that a read fills the
// panels in place: `storage[q]` holds panel `panels[q]`.
void point_tile(const panel_shape& shape, part_range depth,
                const std::vector<depth_panel>& panels,
                const std::vector<unsigned char*>& storage,
                matrix_block* records, block_matrix* tile);
