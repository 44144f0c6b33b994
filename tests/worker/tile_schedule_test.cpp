// SPDX-License-Identifier: BSD-3-Clause
// The tiles schedule: contiguous runs of C blocks per worker, walked as
// rectangles of whole and part block rows.
#include "worker/tile_schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using rectangle = std::array<int32_t, 4>;  // rows [0, 1), columns [2, 3)

// Gathers the rectangles in the order the walk reports them, so comparing the result checks order
// as well as content.
std::vector<rectangle> rectangles(part_range share, int32_t cols) {
  std::vector<rectangle> out;
  for_each_tile_rectangle(
      share, cols, [&out](int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
        out.push_back({r0, r1, c0, c1});
      });
  return out;
}

TEST(TileSchedule, ShareAndRectangleTable) {
  struct row {
    int32_t rows, cols, workers, part;
    part_range share;
    std::vector<rectangle> walk;
  };
  // Blocks are numbered row by row. 16 x 16 = 256 blocks for 14 workers make shares of 19, rounded
  // up; part 1 is [19, 38), from row 1 column 3 (16 + 3) up to row 2 column 6 (32 + 6). Whole rows
  // next to each other merge: [8, 15) of 5 x 3 is the end of row 2, then rows 3 and 4 as one
  // rectangle.
  const std::vector<row> table = {
      {16, 16, 14, 0, {0, 19}, {{0, 1, 0, 16}, {1, 2, 0, 3}}},
      {16, 16, 14, 1, {19, 38}, {{1, 2, 3, 16}, {2, 3, 0, 6}}},
      {16, 16, 14, 13, {247, 256}, {{15, 16, 7, 16}}},
      {3, 4, 5, 4, {12, 12}, {}},
      {2, 2, 3, 1, {2, 4}, {{1, 2, 0, 2}}},
      {4, 3, 1, 0, {0, 12}, {{0, 4, 0, 3}}},
      {5, 3, 2, 0, {0, 8}, {{0, 2, 0, 3}, {2, 3, 0, 2}}},
      {5, 3, 2, 1, {8, 15}, {{2, 3, 2, 3}, {3, 5, 0, 3}}},
      {6, 4, 2, 1, {12, 24}, {{3, 6, 0, 4}}},
      {6, 4, 3, 1, {8, 16}, {{2, 4, 0, 4}}},
  };
  for (const row& t : table) {
    // tile_share takes the part before the worker count, the reverse of the table's columns.
    const part_range s = tile_share(t.rows, t.cols, t.part, t.workers);
    EXPECT_EQ(s.begin, t.share.begin)
        << t.rows << "x" << t.cols << "/" << t.workers << " part " << t.part;
    EXPECT_EQ(s.end, t.share.end);
    EXPECT_EQ(rectangles(s, t.cols), t.walk)
        << t.rows << "x" << t.cols << "/" << t.workers << " part " << t.part;
  }
}

// Every C block belongs to exactly one worker, each worker's blocks come
// in ascending order, and the rectangles hold exactly the share's blocks.
TEST(TileSchedule, EveryBlockToExactlyOneWorker) {
  for (int32_t rows = 0; rows <= 9; ++rows)
    for (int32_t cols = 1; cols <= 9; ++cols)
      for (int32_t workers : {1, 2, 3, 4, 5, 7, 13, 100}) {
        // -1 means no owner yet. With 0 rows the vector is empty and every share must be empty
        // too.
        std::vector<int32_t> owner(size_t(rows) * cols, -1);
        for (int32_t p = 0; p < workers; ++p) {
          const part_range s = tile_share(rows, cols, p, workers);
          int32_t next = s.begin;
          for (const rectangle& r : rectangles(s, cols))
            for (int32_t I = r[0]; I < r[1]; ++I)
              for (int32_t U = r[2]; U < r[3]; ++U) {
                const int32_t block = I * cols + U;
                // Checks order and gaps within one worker's share; the owner check below finds a
                // block given to two workers.
                ASSERT_EQ(block, next) << rows << "x" << cols << "/" << workers;
                ++next;
                ASSERT_EQ(owner[block], -1)
                    << "block " << block << " twice, " << rows << "x" << cols
                    << "/" << workers;
                owner[block] = p;
              }
          // An empty share may have its end before its begin; next then stays at begin, which is
          // accepted.
          ASSERT_EQ(next, s.end < s.begin ? s.begin : s.end);
        }
        for (size_t i = 0; i < owner.size(); ++i)
          ASSERT_NE(owner[i], -1) << "block " << i << " of " << rows << "x"
                                  << cols << "/" << workers << " unowned";
      }
}

}  // namespace
