// SPDX-License-Identifier: BSD-3-Clause
// The grid's cut without MPI (mpi/distribution.h): the worked table of its
// header, and over many shapes and grids that the tiles cover C, A and B
// exactly once and that the panels walk the depth in order, each inside one
// owner's depth on both sides; the reading of VANTOR_GRID and
// VANTOR_MPI_TIMEOUT over a table of strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpi/agreement.h"
#include "mpi/distribution.h"

namespace {

// Each matrix here is 10 x 10 in blocks of 2, so 5 blocks a side, cut over a 2 x 3 grid; the part
// ranges are in blocks, half-open, with the longer parts first.
TEST(Distribution, TheWorkedTableOfTheHeader) {
  const distribution d{process_grid{2, 3}, 10, 10, 10, 2};
  // Five blocks over two grid rows give 3 + 2. The same table serves B's depth, because grid rows
  // cut that too and the depth is also 5 blocks.
  const std::vector<std::pair<int32_t, int32_t>> rows = {{0, 3}, {3, 5}};
  // Five blocks over three grid columns give 2 + 2 + 1. Grid columns also cut A's depth, so the
  // two operands split the same depth at different places.
  const std::vector<std::pair<int32_t, int32_t>> cols = {
      {0, 2}, {2, 4}, {4, 5}};
  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(d.tile_rows(i).begin, rows[i].first);
    EXPECT_EQ(d.tile_rows(i).end, rows[i].second);
    EXPECT_EQ(d.b_depth(i).begin, rows[i].first);
    EXPECT_EQ(d.b_depth(i).end, rows[i].second);
  }
  for (int32_t j = 0; j < 3; ++j) {
    EXPECT_EQ(d.tile_cols(j).begin, cols[j].first);
    EXPECT_EQ(d.tile_cols(j).end, cols[j].second);
    EXPECT_EQ(d.a_depth(j).begin, cols[j].first);
    EXPECT_EQ(d.a_depth(j).end, cols[j].second);
  }
  // A limit of 100 blocks exceeds the whole depth, so only owner borders end a panel.
  const std::vector<depth_panel> panels = d.panels(100);
  // Entries are first, count, a_owner, b_owner. A's depth breaks at 2 and 4, B's at 3, so the
  // union of both cuts gives panels starting at 0, 2, 3 and 4. Block 2 stands alone because A's
  // owner changes before it and B's after it.
  const std::vector<depth_panel> want = {
      {0, 2, 0, 0}, {2, 1, 1, 0}, {3, 1, 1, 1}, {4, 1, 2, 1}};
  // A fatal check, since the loop below indexes panels by the length of want.
  ASSERT_EQ(panels.size(), want.size());
  for (size_t p = 0; p < want.size(); ++p) {
    EXPECT_EQ(panels[p].first, want[p].first) << p;
    EXPECT_EQ(panels[p].count, want[p].count) << p;
    EXPECT_EQ(panels[p].a_owner, want[p].a_owner) << p;
    EXPECT_EQ(panels[p].b_owner, want[p].b_owner) << p;
  }
  // Rank 5 = (1, 2).
  const tile_extent c = d.tile(cut_matrix::c, 1, 2);
  // Tiles are in elements, not blocks: rows start at block 3 * 2 = 6 and run 4, columns start at
  // block 4 * 2 = 8 and run 2. All three matrices agree only because M, K and N are equal here.
  const tile_extent a = d.tile(cut_matrix::a, 1, 2);
  const tile_extent b = d.tile(cut_matrix::b, 1, 2);
  EXPECT_EQ((std::vector<int32_t>{c.row, c.rows, c.col, c.cols}),
            (std::vector<int32_t>{6, 4, 8, 2}));
  EXPECT_EQ((std::vector<int32_t>{a.row, a.rows, a.col, a.cols}),
            (std::vector<int32_t>{6, 4, 8, 2}));
  EXPECT_EQ((std::vector<int32_t>{b.row, b.rows, b.col, b.cols}),
            (std::vector<int32_t>{6, 4, 8, 2}));
  // Block row 2 is the last of part [0, 3) and block row 3 the first of [3, 5), so this pair
  // straddles the border.
  EXPECT_EQ(d.grid_row_of(2), 0);
  EXPECT_EQ(d.grid_row_of(3), 1);
  EXPECT_EQ(d.grid_col_of(4), 2);
}

// Counts how often each element of a rows x cols matrix is in a tile.
void expect_exact_cover(const std::vector<tile_extent>& tiles, int32_t rows,
                        int32_t cols, const char* what) {
  // The cast comes first so that the product is formed in size_t rather than int32_t.
  std::vector<int> seen(static_cast<size_t>(rows) * cols, 0);
  for (const tile_extent& t : tiles) {
    // Zero rows or columns are allowed: a grid with more parts than blocks leaves some ranks an
    // empty tile. The upper bounds must hold before the loop below counts, or it would write past
    // the end of seen. A failed assertion leaves only this helper, not the calling test.
    ASSERT_GE(t.rows, 0) << what;
    ASSERT_GE(t.cols, 0) << what;
    ASSERT_LE(t.row + t.rows, rows) << what;
    ASSERT_LE(t.col + t.cols, cols) << what;
    for (int32_t r = t.row; r < t.row + t.rows; ++r)
      for (int32_t c = t.col; c < t.col + t.cols; ++c)
        ++seen[static_cast<size_t>(r) * cols + c];
  }
  // A count of 0 is a gap and a count above 1 an overlap; e is turned back into row and column for
  // the message.
  for (size_t e = 0; e < seen.size(); ++e)
    ASSERT_EQ(seen[e], 1) << what << ": element " << e / cols << ","
                          << e % cols;
}

TEST(Distribution, TilesCoverEveryMatrixOnceAndPanelsWalkTheDepth) {
  struct shape {
    int32_t M, K, N, E;
  };
  // Sizes that E does not divide end in a shorter block: 45 rows under E 8 are five blocks of 8
  // and one of 5. With E 1000 the whole 3 x 3 x 3 product is a single block.
  const std::vector<shape> shapes = {{10, 10, 10, 2},    {45, 31, 27, 8},
                                     {130, 20, 10, 100}, {7, 64, 5, 3},
                                     {64, 64, 64, 16},   {3, 3, 3, 1000}};
  // The 9 x 1 grid has more rows than several shapes have blocks: 10 rows under E 2 are 5 blocks,
  // so at least four of its grid rows own nothing.
  const std::vector<process_grid> grids = {{1, 1}, {1, 4}, {4, 1}, {2, 2},
                                           {3, 2}, {2, 5}, {9, 1}};
  for (const shape& s : shapes)
    for (const process_grid& g : grids)
      for (int32_t most : {1, 2, 1000}) {
        const distribution d{g, s.M, s.K, s.N, s.E};
        // The helper's messages name only the matrix, so the trace supplies the shape, grid and
        // panel limit of a failure.
        SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.K) + "x" +
                     std::to_string(s.N) + " E " + std::to_string(s.E) +
                     " grid " + std::to_string(g.rows) + "x" +
                     std::to_string(g.cols) + " most " + std::to_string(most));
        std::vector<tile_extent> a, b, c;
        for (int32_t i = 0; i < g.rows; ++i)
          for (int32_t j = 0; j < g.cols; ++j) {
            c.push_back(d.tile(cut_matrix::c, i, j));
            // A's tiles of one grid row's rank (i, j) for every j, and B's
            // of (i, j) for every i: each operand covered once per grid
            // row or column respectively.
            if (i == 0) b.push_back(d.tile(cut_matrix::b, 0, j));
            if (j == 0) a.push_back(d.tile(cut_matrix::a, i, 0));
          }
        expect_exact_cover(c, s.M, s.N, "C");
        // A's tiles over a whole grid row i = 0 and every grid row's rows.
        std::vector<tile_extent> a_all, b_all;
        // Grid rows cut A's rows and B's depth, grid columns cut A's depth and B's columns, so the
        // tiles of the full grid must partition each operand.
        for (int32_t i = 0; i < g.rows; ++i)
          for (int32_t j = 0; j < g.cols; ++j) {
            a_all.push_back(d.tile(cut_matrix::a, i, j));
            b_all.push_back(d.tile(cut_matrix::b, i, j));
          }
        expect_exact_cover(a_all, s.M, s.K, "A");
        expect_exact_cover(b_all, s.K, s.N, "B");
        // Panels: ascending, contiguous, at most `most` deep, inside the
        // depth of their owners on both sides.
        int32_t at = 0;
        // at is the first depth block not yet covered. Each panel must start there and hold at
        // least one block, so owners with an empty depth range get no panel.
        for (const depth_panel& p : d.panels(most)) {
          EXPECT_EQ(p.first, at);
          EXPECT_GE(p.count, 1);
          EXPECT_LE(p.count, most);
          EXPECT_GE(p.first, d.a_depth(p.a_owner).begin);
          EXPECT_LE(p.first + p.count, d.a_depth(p.a_owner).end);
          EXPECT_GE(p.first, d.b_depth(p.b_owner).begin);
          EXPECT_LE(p.first + p.count, d.b_depth(p.b_owner).end);
          at += p.count;
        }
        // Without this, a list that stopped early, or an empty one, would pass the loop above.
        EXPECT_EQ(at, d.depth_blocks());
        // Checks that grid_row_of inverts tile_rows: the part named as owner of a block row must
        // contain it.
        for (int32_t I = 0; I < d.row_blocks(); ++I) {
          const part_range r = d.tile_rows(d.grid_row_of(I));
          EXPECT_TRUE(r.begin <= I && I < r.end) << I;
        }
      }
}

// Accepted text is two plain decimal numbers around a lower-case x whose product equals the rank
// count, so "2x2" passes on 4 ranks and fails on 5.
TEST(Settings, GridReadExactly) {
  struct grid_case {
    const char* text;
    int32_t ranks;
    int32_t rows, cols;  // 0: refused
  };
  // Some refused entries would pass a looser reader. "-2x-2" has the product 4, and 4294967298 is
  // 2^32 + 2, which cut to 32 bits would read as 2 and fit 4 ranks.
  const std::vector<grid_case> cases = {{"2x2", 4, 2, 2},
                                        {"1x4", 4, 1, 4},
                                        {"4x1", 4, 4, 1},
                                        {"10x1", 10, 10, 1},
                                        {"3x5", 15, 3, 5},
                                        {"2x2", 5, 0, 0},
                                        {"", 4, 0, 0},
                                        {" 2x2", 4, 0, 0},
                                        {"2x2 ", 4, 0, 0},
                                        {"2 x2", 4, 0, 0},
                                        {"2x 2", 4, 0, 0},
                                        {"+2x2", 4, 0, 0},
                                        {"2x+2", 4, 0, 0},
                                        {"-2x-2", 4, 0, 0},
                                        {"02x2", 4, 0, 0},
                                        {"2x02", 4, 0, 0},
                                        {"0x4", 4, 0, 0},
                                        {"4x0", 4, 0, 0},
                                        {"2X2", 4, 0, 0},
                                        {"2*2", 4, 0, 0},
                                        {"2x2x1", 4, 0, 0},
                                        {"x", 4, 0, 0},
                                        {"4", 4, 0, 0},
                                        {"4x", 4, 0, 0},
                                        {"x4", 4, 0, 0},
                                        {"0x2x2", 4, 0, 0},
                                        {"4294967298x2", 4, 0, 0},
                                        {"2x4294967298", 4, 0, 0},
                                        {"99999999999999999999x1", 4, 0, 0},
                                        {"2x2\n", 4, 0, 0},
                                        {"\t2x2", 4, 0, 0},
                                        {"2x2\x7f", 4, 0, 0}};
  for (const grid_case& c : cases) {
    process_grid g{0, 0};
    std::string message;
    const bool ok = choose_grid(c.text, c.ranks, &g, &message);
    EXPECT_EQ(ok, c.rows > 0) << "\"" << c.text << "\" on " << c.ranks;
    if (ok) {
      EXPECT_EQ(g.rows, c.rows) << c.text;
      EXPECT_EQ(g.cols, c.cols) << c.text;
    } else {
      // rfind with position 0 matches only at the start, so the message must open with the
      // variable's name and the rejected text quoted unchanged.
      EXPECT_EQ(
          message.rfind(std::string("VANTOR_GRID is \"") + c.text + "\"", 0),
          0u)
          << message;
    }
  }
  process_grid g{0, 0};
  std::string message;
  // A null text stands for no setting: the grid is then derived from the rank count, and 6 ranks
  // give 2 x 3, not 3 x 2 or 1 x 6.
  EXPECT_TRUE(choose_grid(nullptr, 6, &g, &message));
  EXPECT_EQ(g.rows, 2);
  EXPECT_EQ(g.cols, 3);
}

// Accepted text is decimal digits with an optional fraction that has digits on both sides of the
// point, with a value above 0 and at most 1000000.
TEST(Settings, BoundReadExactly) {
  struct bound_case {
    const char* text;
    double seconds;  // 0: refused
  };
  // Leading zeros are fine here ("007" is 7), unlike in the grid text. Signs, leading blanks, hex,
  // exponents, "inf" and "nan" are forms strtod would take, so they are listed to show that they
  // are refused.
  const std::vector<bound_case> cases = {
      {"5", 5},           {"30", 30},
      {"2.5", 2.5},       {"0.25", 0.25},
      {"007", 7},         {"1000000", 1e6},
      {"1000000.0", 1e6}, {"0", 0},
      {"0.0", 0},         {"000", 0},
      {"-1", 0},          {"+5", 0},
      {" 5", 0},          {"5 ", 0},
      {"5\n", 0},         {"", 0},
      {"5.", 0},          {".5", 0},
      {"5..5", 0},        {"5,5", 0},
      {"0x10", 0},        {"0X10", 0},
      {"1e3", 0},         {"1E3", 0},
      {"inf", 0},         {"nan", 0},
      {"infinity", 0},    {"5s", 0},
      {"abc", 0},         {"1000000.5", 0},
      {"1000001", 0},     {"99999999999999999999999999999999999", 0}};
  for (const bound_case& c : cases) {
    double seconds = -1;
    std::string message;
    const bool ok = read_progress_bound(c.text, &seconds, &message);
    EXPECT_EQ(ok, c.seconds > 0) << "\"" << c.text << "\"";
    if (ok) {
      // Exact comparison works because the accepted values, such as 2.5 and 0.25, are exact in
      // binary.
      EXPECT_EQ(seconds, c.seconds) << c.text;
    } else {
      EXPECT_EQ(message.rfind(
                    std::string("VANTOR_MPI_TIMEOUT is \"") + c.text + "\"", 0),
                0u)
          << message;
    }
  }
  // Starting from -1 shows that the call itself stores the default of 30 seconds when no text is
  // given.
  double seconds = -1;
  std::string message;
  EXPECT_TRUE(read_progress_bound(nullptr, &seconds, &message));
  EXPECT_EQ(seconds, 30.0);
}

}  // namespace
