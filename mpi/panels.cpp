// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/panels.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

process_grid squarest_grid(int32_t rank_num) {
  int32_t rows = 1;
  for (int32_t d = 1; int64_t{d} * d <= rank_num; ++d)
    if (rank_num % d == 0) rows = d;
  return process_grid{rows, rank_num / rows};
}

namespace {

// Decimal digits from *p up to `stop`, as a count of at most `most`; false
// for no digit, another character or a larger value.
bool read_digits(const char** p, char stop, int64_t most, int32_t* value) {
  const char* at = *p;
  int64_t n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    n = n * 10 + (*at - '0');
    if (n > most) return false;
  }
  if (at == *p || *at != stop) return false;
  *value = static_cast<int32_t>(n);
  *p = at;
  return true;
}

}  // namespace

bool choose_grid(const char* setting, int32_t rank_num, process_grid* grid,
                 std::string* message) {
  if (setting == nullptr) {
    *grid = squarest_grid(rank_num);
    return true;
  }
  // Exactly PRxPC: digits, one 'x', digits; nothing before, between or
  // after, each part at most R.
  const char* p = setting;
  int32_t rows = 0;
  int32_t cols = 0;
  const bool form = read_digits(&p, 'x', rank_num, &rows) &&
                    (++p, read_digits(&p, '\0', rank_num, &cols));
  if (!form || rows < 1 || cols < 1 ||
      int64_t{rows} * cols != int64_t{rank_num}) {
    *message = format_text(
        "VANTOR_GRID is \"%s\"; it must be PRxPC with PR x PC = %d, the number "
        "of ranks",
        setting, rank_num);
    return false;
  }
  *grid = process_grid{rows, cols};
  return true;
}

std::vector<depth_panel> depth_panels(int32_t depth_blocks, process_grid grid,
                                      int32_t most) {
  std::vector<depth_panel> panels;
  int32_t a_owner = 0;
  int32_t b_owner = 0;
  for (int32_t at = 0; at < depth_blocks;) {
    while (part_share(depth_blocks, a_owner, grid.cols).end <= at) ++a_owner;
    while (part_share(depth_blocks, b_owner, grid.rows).end <= at) ++b_owner;
    int32_t end = part_share(depth_blocks, a_owner, grid.cols).end;
    const int32_t b_end = part_share(depth_blocks, b_owner, grid.rows).end;
    if (b_end < end) end = b_end;
    if (end - at > most) end = at + most;
    panels.push_back(depth_panel{at, end - at, a_owner, b_owner});
    at = end;
  }
  return panels;
}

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
  return (bytes + 63) / 64 * 64;
}

size_t panel_bytes(const panel_shape& shape, int32_t depth) {
  const size_t across =
      static_cast<size_t>(shape.across.end - shape.across.begin);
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
  size_t q = 0;
  for (int32_t k = 0; k < deep; ++k) {
    const int32_t K = depth.begin + k;
    while (panels[q].first + panels[q].count <= K) ++q;
    const depth_panel& panel = panels[q];
    for (int32_t x = 0; x < across; ++x) {
      const size_t slot = record_index(shape, x, K - panel.first, panel.count);
      records[record_index(shape, x, k, deep)] = block_at(
          shape, shape.across.begin + x, K,
          reinterpret_cast<float*>(storage[q] + slot * shape.slot_bytes));
    }
  }
  set_view(shape, depth, records, tile);
}
