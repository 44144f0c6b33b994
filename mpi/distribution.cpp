// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/distribution.h"

#include "matrix/block_matrix.h"
#include "platform/text.h"

// Turns a rank count and matrix sizes into a process grid, tile ranges and depth panels, by
// arithmetic alone. tile picks among the four share methods and clamps their blocks to elements,
// while panels passes the block count to depth_panels. No state is kept, so ranks given equal
// sizes and an equal grid get equal answers. squarest_grid keeps the last divisor found going up:
// 12 ranks give 3 x 4, 7 give 1 x 7.
process_grid squarest_grid(int32_t rank_num) {
  int32_t rows = 1;
  for (int32_t d = 1; int64_t{d} * d <= rank_num; ++d)
    if (rank_num % d == 0) rows = d;
  return process_grid{rows, rank_num / rows};
}

namespace {

// Decimal digits from *p up to `stop`, as a count from 1 to `most`; false
// for no digit, a leading 0, another character or a larger value.
bool read_digits(const char** p, char stop, int64_t most, int32_t* value) {
  const char* at = *p;
  if (*at == '0') return false;
  int64_t n = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    n = n * 10 + (*at - '0');
    // Checked after each digit, so n stays small and a long run of digits cannot overflow it.
    if (n > most) return false;
  }
  if (at == *p || *at != stop) return false;
  *value = static_cast<int32_t>(n);
  *p = at;
  return true;
}

// First element and element count of blocks `range` along `extent`.
int32_t range_start(part_range range, int32_t extent, int32_t E) {
  // Clamped because an empty share can begin past the matrix: with extent 10 and E 4, blocks [3,
  // 3) start at 12, cut to 10, and hold 0 elements.
  const int64_t at = int64_t{range.begin} * E;
  return static_cast<int32_t>(at < extent ? at : extent);
}

int32_t range_elements(part_range range, int32_t extent, int32_t E) {
  const int64_t end = int64_t{range.end} * E;
  return static_cast<int32_t>(end < extent ? end : extent) -
         range_start(range, extent, E);
}

}  // namespace

bool choose_grid(const char* setting, int32_t rank_num, process_grid* grid,
                 std::string* message) {
  if (setting == nullptr) {
    *grid = squarest_grid(rank_num);
    return true;
  }
  // Exactly PRxPC: digits, one 'x', digits; no leading 0, nothing before,
  // between or after, each part at most R.
  const char* p = setting;
  int32_t rows = 0;
  int32_t cols = 0;
  // A good first read leaves p on the 'x', which ++p then skips. For 6 ranks, "4x2" passes both
  // reads but fails on its product, 8.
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

int32_t distribution::row_blocks() const {
  return block_count(rows, each_block_width);
}
int32_t distribution::depth_blocks() const {
  return block_count(depth, each_block_width);
}
int32_t distribution::col_blocks() const {
  return block_count(cols, each_block_width);
}

part_range distribution::tile_rows(int32_t i) const {
  return part_share(row_blocks(), i, grid.rows);
}
part_range distribution::tile_cols(int32_t j) const {
  return part_share(col_blocks(), j, grid.cols);
}
part_range distribution::a_depth(int32_t j) const {
  return part_share(depth_blocks(), j, grid.cols);
}
part_range distribution::b_depth(int32_t i) const {
  return part_share(depth_blocks(), i, grid.rows);
}

int32_t distribution::grid_row_of(int32_t I) const {
  int32_t i = 0;
  while (tile_rows(i).end <= I) ++i;
  return i;
}

int32_t distribution::grid_col_of(int32_t U) const {
  int32_t j = 0;
  while (tile_cols(j).end <= U) ++j;
  return j;
}

tile_extent distribution::tile(cut_matrix m, int32_t i, int32_t j) const {
  const int32_t E = each_block_width;
  part_range r = tile_rows(i), c = tile_cols(j);
  int32_t height = rows, width = cols;
  if (m == cut_matrix::a) {
    c = a_depth(j);
    width = depth;
  } else if (m == cut_matrix::b) {
    r = b_depth(i);
    height = depth;
  }
  return tile_extent{range_start(r, height, E), range_elements(r, height, E),
                     range_start(c, width, E), range_elements(c, width, E)};
}

std::vector<depth_panel> distribution::panels(int32_t most) const {
  return depth_panels(depth_blocks(), grid, most);
}

std::vector<depth_panel> depth_panels(int32_t depth_blocks, process_grid grid,
                                      int32_t most) {
  std::vector<depth_panel> panels;
  int32_t a_owner = 0;
  int32_t b_owner = 0;
  // Both owners only move forward because at only rises; most must be at least 1 or at would stay
  // put. A depth of 0 gives no panels.
  for (int32_t at = 0; at < depth_blocks;) {
    while (part_share(depth_blocks, a_owner, grid.cols).end <= at) ++a_owner;
    while (part_share(depth_blocks, b_owner, grid.rows).end <= at) ++b_owner;
    int32_t end = part_share(depth_blocks, a_owner, grid.cols).end;
    const int32_t b_end = part_share(depth_blocks, b_owner, grid.rows).end;
    // The nearer cut ends the panel, so each side has one owner: for 5 blocks on 2 x 3, at = 2
    // sees ends 4 and 3 and yields [2, 3).
    if (b_end < end) end = b_end;
    if (end - at > most) end = at + most;
    panels.push_back(depth_panel{at, end - at, a_owner, b_owner});
    at = end;
  }
  return panels;
}
