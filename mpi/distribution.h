// SPDX-License-Identifier: BSD-3-Clause
// The grid's cut of one product: which blocks of C, the reference, A and B
// each rank of vantor_mpi holds, and which rank holds each panel of the
// depth. Every rule of the cut is here, once; nothing in it talks to MPI.
//
// R ranks form pr x pc (grid rows x grid columns); rank r sits at grid row
// i = r / pc, grid column j = r % pc. With M x K for A, K x N for B, E the
// block width and share(n, p, P) the workers' ceiling rule (part_share):
//
//   C and R   rank (i, j): block rows rows_i = share(ceil(M/E), i, pr),
//             block columns cols_j = share(ceil(N/E), j, pc)
//   A         rows_i x depth_j, depth_j = share(ceil(K/E), j, pc)
//   B         depth_i x cols_j, depth_i = share(ceil(K/E), i, pr)
//   panels    the depth in ascending runs of whole blocks, none deeper than
//             the panel depth and none across a boundary of either depth
//             cut: A's panel lies in one grid column's depth (its a_owner),
//             B's in one grid row's (its b_owner)
//
// Worked example: M = N = K = 10, E = 2 (5 blocks each way), grid 2 x 3,
// panels of any depth:
//
//   grid row i   rows_i (blocks)  elements   depth_i (B)
//   0            [0, 3)           rows 0-5   [0, 3)
//   1            [3, 5)           rows 6-9   [3, 5)
//   grid col j   cols_j (blocks)  elements   depth_j (A)
//   0            [0, 2)           cols 0-3   [0, 2)
//   1            [2, 4)           cols 4-7   [2, 4)
//   2            [4, 5)           cols 8-9   [4, 5)
//
//   panel  depth blocks  a_owner (grid col)  b_owner (grid row)
//   0      [0, 2)        0                   0
//   1      [2, 3)        1                   0
//   2      [3, 4)        1                   1
//   3      [4, 5)        2                   1
//
// so rank 5 = (1, 2) holds C's rows 6-9 x columns 8-9, A's rows 6-9 x
// columns 8-9 (depth block 4) and B's rows 6-9 x columns 8-9 (depth blocks 3
// and 4); it sends panel 3 of A along grid row 1 and panels 2 and 3 of B
// along grid column 2, and receives the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "worker/mul_task.h"

struct process_grid {
  int32_t rows;  // pr
  int32_t cols;  // pc
};

// The squarest grid for `rank_num` ranks: pr the largest divisor of R with
// pr * pr <= R, pc = R / pr (1 x R for a prime R).
process_grid squarest_grid(int32_t rank_num);

// The grid for `rank_num` ranks from VANTOR_GRID or, when `setting` is null,
// the squarest. The setting is exactly "PRxPC": PR and PC in decimal digits
// without a leading 0, PR * PC = R; anything else (blanks, a sign, hex,
// numbers beyond R) is false with *message, one line.
bool choose_grid(const char* setting, int32_t rank_num, process_grid* grid,
                 std::string* message);

// Rows [row, row + rows) x columns [col, col + cols) of a matrix, in
// elements.
struct tile_extent {
  int32_t row;
  int32_t rows;
  int32_t col;
  int32_t cols;
};

inline int64_t tile_elements(tile_extent t) { return int64_t{t.rows} * t.cols; }

// One panel of the depth: blocks [first, first + count) of A's columns and
// B's rows, held by A's grid column `a_owner` and B's grid row `b_owner`.
struct depth_panel {
  int32_t first;
  int32_t count;
  int32_t a_owner;
  int32_t b_owner;
};

// The matrices whose tiles the cut gives.
enum class cut_matrix { a, b, c };  // c: C and the reference alike

// The cut of an M x K times K x N product in blocks of E on a grid.
struct distribution {
  process_grid grid;
  int32_t rows;   // M
  int32_t depth;  // K
  int32_t cols;   // N
  int32_t each_block_width;

  int32_t row_blocks() const;    // ceil(M / E)
  int32_t depth_blocks() const;  // ceil(K / E)
  int32_t col_blocks() const;    // ceil(N / E)

  // The block ranges of the table above.
  part_range tile_rows(int32_t i) const;  // rows_i
  part_range tile_cols(int32_t j) const;  // cols_j
  part_range a_depth(int32_t j) const;    // depth_j
  part_range b_depth(int32_t i) const;    // depth_i

  // The grid row whose tiles hold block row I of C; the grid column of
  // block column U.
  int32_t grid_row_of(int32_t I) const;
  int32_t grid_col_of(int32_t U) const;

  // Rank (i, j)'s tile of matrix `m`, in elements.
  tile_extent tile(cut_matrix m, int32_t i, int32_t j) const;

  // The panels, none deeper than `most` blocks (>= 1), ascending.
  std::vector<depth_panel> panels(int32_t most) const;
};

// The panels of a depth of `depth_blocks` blocks on `grid`, none deeper than
// `most` blocks (>= 1), in ascending order (distribution::panels).
std::vector<depth_panel> depth_panels(int32_t depth_blocks, process_grid grid,
                                      int32_t most);
