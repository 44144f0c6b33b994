// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/panels.h"

// Sizes the depth panels and lays block records over their storage. A panel is a run of equal
// slots, one per block, and point_panel and point_tile find slots by the same index rule, so a
// panel can be used in place as part of a tile or from a separate buffer. panel_depth_for lets the
// costlier side set the depth, and gives at least one block even when that block exceeds the
// target.
int32_t panel_depth_for(int64_t a_panel_block_bytes,
                        int64_t b_panel_block_bytes, int64_t target_bytes) {
  const int64_t per_block = a_panel_block_bytes > b_panel_block_bytes
                                ? a_panel_block_bytes
                                : b_panel_block_bytes;
  int64_t depth = per_block > 0 ? target_bytes / per_block : INT32_MAX;
  if (depth > INT32_MAX) depth = INT32_MAX;
  if (depth < 1) depth = 1;
  return static_cast<int32_t>(depth);
}

size_t slot_bytes_for(int32_t rows, int32_t cols) {
  const size_t bytes =
      sizeof(float) * static_cast<size_t>(rows) * static_cast<size_t>(cols);
  // Rounded up to a multiple of 64: a 3 x 5 block takes 60 bytes and gets 64, a 5 x 5 takes 100
  // and gets 128.
  return (bytes + 63) / 64 * 64;
}

size_t panel_bytes(const panel_shape& shape, int32_t depth) {
  const size_t across =
      static_cast<size_t>(shape.across.end - shape.across.begin);
  // Short blocks at a matrix edge count as full slots too, which keeps the stride constant.
  return across * static_cast<size_t>(depth) * shape.slot_bytes;
}

namespace {

// Block (x, k) of a panel or tile: x across, k in depth (global indices).
matrix_block block_at(const panel_shape& shape, int32_t x, int32_t k,
                      float* data) {
  const int32_t E = shape.each_block_width;
  const int32_t across = block_extent(shape.across_extent, x, E);
  const int32_t deep = block_extent(shape.depth_extent, k, E);
  return shape.a_side ? matrix_block{deep, across, data}
                      : matrix_block{across, deep, data};
}

// Sum of the extents of blocks [range.begin, range.end) of `extent`.
int32_t extent_of(part_range range, int32_t extent, int32_t E) {
  int64_t sum = 0;
  for (int32_t i = range.begin; i < range.end; ++i)
    sum += block_extent(extent, i, E);
  return static_cast<int32_t>(sum);
}

// Index of block (x, k) in a panel's or tile's record array; x and k local.
size_t record_index(const panel_shape& shape, int32_t x, int32_t k,
                    int32_t depth) {
  // Records run row by row in the matrix's own sense, and depth is A's columns but B's rows. Block
  // x = 2, k = 1 is record 2 * 3 + 1 = 7 in an A panel 3 deep, and 1 * 4 + 2 = 6 in a B panel 4
  // across.
  const int32_t across = shape.across.end - shape.across.begin;
  return shape.a_side ? static_cast<size_t>(x) * depth + k
                      : static_cast<size_t>(k) * across + x;
}

void set_view(const panel_shape& shape, part_range depth, matrix_block* records,
              block_matrix* view) {
  const int32_t E = shape.each_block_width;
  const int32_t across = shape.across.end - shape.across.begin;
  const int32_t deep = depth.end - depth.begin;
  const int32_t across_elements =
      extent_of(shape.across, shape.across_extent, E);
  const int32_t depth_elements = extent_of(depth, shape.depth_extent, E);
  if (shape.a_side)
    *view =
        block_matrix{depth_elements, across_elements, deep, across, records};
  else
    *view =
        block_matrix{across_elements, depth_elements, across, deep, records};
}

}  // namespace

void point_panel(const panel_shape& shape, unsigned char* storage,
                 int32_t first, int32_t count, matrix_block* records,
                 block_matrix* view) {
  const int32_t across = shape.across.end - shape.across.begin;
  for (int32_t x = 0; x < across; ++x) {
    for (int32_t k = 0; k < count; ++k) {
      const size_t n = record_index(shape, x, k, count);
      records[n] =
          block_at(shape, shape.across.begin + x, first + k,
                   reinterpret_cast<float*>(storage + n * shape.slot_bytes));
    }
  }
  set_view(shape, part_range{first, first + count}, records, view);
}

void point_tile(const panel_shape& shape, part_range depth,
                const std::vector<depth_panel>& panels,
                const std::vector<unsigned char*>& storage,
                matrix_block* records, block_matrix* tile) {
  const int32_t across = shape.across.end - shape.across.begin;
  const int32_t deep = depth.end - depth.begin;
  // q indexes the whole panel list and storage alike, so it first skips panels before this tile's
  // depth. The panels must be ascending and cover that depth, or the walk would run off the list.
  size_t q = 0;
  for (int32_t k = 0; k < deep; ++k) {
    const int32_t K = depth.begin + k;
    while (panels[q].first + panels[q].count <= K) ++q;
    const depth_panel& panel = panels[q];
    for (int32_t x = 0; x < across; ++x) {
      // The slot is counted within the panel, the record within the whole tile. For A with tile
      // depth [2, 4) and panels one block deep, x = 1, K = 3 is slot 1 * 1 + 0 = 1 of its panel
      // but record 1 * 2 + 1 = 3.
      const size_t slot = record_index(shape, x, K - panel.first, panel.count);
      records[record_index(shape, x, k, deep)] = block_at(
          shape, shape.across.begin + x, K,
          reinterpret_cast<float*>(storage[q] + slot * shape.slot_bytes));
    }
  }
  set_view(shape, depth, records, tile);
}
