// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel on single block triples, on every instruction-set path
// this host supports, against the single-precision reference kernel, which
// adds A(r, k) * B(k, j) to C(r, j) for k ascending: every small extent around
// the register block, depth chunks, special values, blocks and workspace
// placed against inaccessible pages, unaligned blocks, and the choice of path.
#include "kernel_micro/micro_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "support/guarded_memory.h"
#include "support/matrices.h"

namespace {

// The workspace one call asks for, rounded up to whole cache lines and ending
// at an inaccessible page, filled with NaN so that nothing depends on what a
// previous call left there.
struct guarded_workspace {
  guarded_floats floats;
  explicit guarded_workspace(int32_t edge)
      : floats((micro_workspace_bytes(edge) + 63) / 64 * 16,
               guarded_floats::at_end) {
    const size_t count = (micro_workspace_bytes(edge) + 63) / 64 * 16;
    for (size_t i = 0; i < count; ++i) floats.data()[i] = NAN;
  }
};

int32_t edge_of(int32_t rows, int32_t depth, int32_t cols) {
  return std::max(rows, std::max(depth, cols));
}

// The three blocks in guarded storage (at the start or the end of their
// pages), `offset` floats into it, the kernel run on them, C read back.
dense kernel_product(micro_isa isa, const dense& a, const dense& b,
                     const dense& c,
                     guarded_floats::placement where = guarded_floats::at_end,
                     int32_t offset = 0) {
  guarded_block ab(a, where, offset), bb(b, where, offset),
      cb(c, where, offset);
  guarded_workspace ws(edge_of(a.rows, a.cols, b.cols));
  micro_multiply_on(isa, &ab.block, &bb.block, &cb.block, ws.floats.data());
  return cb.values();
}

// The paths of the table this host runs.
std::vector<micro_isa> supported_paths() {
  std::vector<micro_isa> paths;
  for (int32_t i = 0; i < micro_path_count; ++i)
    if (micro_path_table[i]->supported())
      paths.push_back(micro_path_table[i]->isa);
  return paths;
}

class MicroKernel : public ::testing::TestWithParam<micro_isa> {
 protected:
  void expect_reference_bits(
      const dense& a, const dense& b, const dense& c, const std::string& label,
      guarded_floats::placement where = guarded_floats::at_end,
      int32_t offset = 0) {
    dense expected = c;
    add_single_reference(a, b, &expected);
    std::string why;
    EXPECT_TRUE(same_bits(
        expected, kernel_product(GetParam(), a, b, c, where, offset), &why))
        << micro_isa_name(GetParam()) << " " << label << ": " << why;
  }
};

// Every extent up to two register blocks plus one (the path's mr x nr: rows
// to 2 mr + 1, columns to 2 nr + 1), each block against the page after it.
TEST_P(MicroKernel, EverySmallExtentMatchesThePlainLoop) {
  const micro_path_entry& path = micro_path_of(GetParam());
  for (int32_t rows = 1; rows <= 2 * path.mr + 1; ++rows)
    for (int32_t depth : {1, 2, 3, 8})
      for (int32_t cols = 1; cols <= 2 * path.nr + 1; ++cols)
        expect_reference_bits(rounding_matrix(rows, depth, uint32_t(rows)),
                              rounding_matrix(depth, cols, uint32_t(cols)),
                              rounding_matrix(rows, cols, uint32_t(depth)),
                              shape_name(rows, depth, cols));
}

// Random shapes, depths past one and two depth chunks, against the page
// before and after, and 4 bytes past a cache line (unaligned rows).
TEST_P(MicroKernel, RandomShapesAndPlacementsMatchThePlainLoop) {
  uint32_t s = 12345;
  auto next = [&s](int32_t limit) {
    s = s * 1664525u + 1013904223u;
    return int32_t((s >> 8) % uint32_t(limit)) + 1;
  };
  for (int t = 0; t < 24; ++t) {
    const int32_t rows = next(40), cols = next(70);
    const int32_t depth = t < 8 ? next(40) : micro_depth_chunk - 3 + next(300);
    const auto where =
        t % 2 == 0 ? guarded_floats::at_start : guarded_floats::at_end;
    const int32_t offset = t % 3 == 0 ? 1 : 0;
    expect_reference_bits(
        rounding_matrix(rows, depth, 100 + t),
        rounding_matrix(depth, cols, 200 + t),
        rounding_matrix(rows, cols, 300 + t),
        shape_name(rows, depth, cols) + (offset ? " unaligned" : ""), where,
        offset);
  }
}

// k ascending across depth chunks: down the depth B holds 2^24 at k = 0, then
// ones (lost against 2^24), -2^24 at the first k of the second chunk, then
// ones that count. Any other order of chunks, or a chunk summed on its own
// and added afterwards, gives a different figure.
TEST_P(MicroKernel, DepthChunksComeInOrder) {
  const float two24 = 16777216.0f;
  for (int32_t depth : {micro_depth_chunk + 1, micro_depth_chunk + 40,
                        2 * micro_depth_chunk + 7}) {
    for (int32_t cols : {16, 21}) {
      const dense a = filled(7, depth, 1.0f);
      dense b = filled(depth, cols, 1.0f);
      for (int32_t j = 0; j < cols; ++j) {
        b.at(0, j) = two24;
        b.at(micro_depth_chunk, j) = -two24;
      }
      const dense got = kernel_product(GetParam(), a, b, dense(7, cols));
      const float expected = float(depth - micro_depth_chunk - 1);
      for (float x : got.v)
        ASSERT_EQ(x, expected) << shape_name(7, depth, cols);
    }
  }
}

// Special values in a whole register block (column 1 of 16) and in an edge
// panel (column 4 of 5): each product and sum rounded on its own, nothing
// flushed, C's old value the start of the sum.
TEST_P(MicroKernel, SpecialValuesAndRounding) {
  const float e = 1.0f + 0x1p-12f;
  struct value_case {
    const char* name;
    float a0, a1, b0, b1, old_value, expected;
  };
  const value_case cases[] = {
      // e * e = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11: a fused multiply-add
      // would leave 2^-24.
      {"FMA detector", e, 0.0f, e, 0.0f, -(1.0f + 0x1p-11f), 0.0f},
      {"subnormal product survives", 0x1p-70f, 0.0f, 0x1p-70f, 0.0f, 0.0f,
       0x1p-140f},
      {"subnormal operand and sum", 0x1p-130f, 0x1p-130f, 1.0f, 1.0f, 0.0f,
       0x1p-129f},
      {"subnormal old value kept", 0.0f, 0.0f, 1.0f, 1.0f, 0x1p-140f,
       0x1p-140f},
      {"-0.0 stays when every product is -0.0", -0.0f, 0.0f, 1.0f, -1.0f, -0.0f,
       -0.0f},
      {"-0.0 plus +0.0 is +0.0", 0.0f, 0.0f, 1.0f, 1.0f, -0.0f, 0.0f},
      {"infinity in A", INFINITY, 1.0f, 2.0f, 3.0f, 0.0f, INFINITY},
      {"infinity minus infinity", INFINITY, 1.0f, 1.0f, -INFINITY, 0.0f, -NAN},
      {"overflow to infinity", 0x1p100f, 0.0f, 0x1p100f, 0.0f, 0.0f, INFINITY},
      {"NaN in the old value", 1.0f, 1.0f, 1.0f, 1.0f, NAN, NAN},
  };
  for (const value_case& t : cases) {
    for (int32_t width : {16, 5}) {
      const int32_t col = width == 16 ? 1 : 4;
      dense a(2, 2), b(2, width), c(2, width);
      a.at(1, 0) = t.a0;
      a.at(1, 1) = t.a1;
      b.at(0, col) = t.b0;
      b.at(1, col) = t.b1;
      c.at(1, col) = t.old_value;
      const dense got = kernel_product(GetParam(), a, b, c);
      if (std::isnan(t.expected)) {
        EXPECT_TRUE(std::isnan(got.at(1, col))) << t.name;
      } else {
        EXPECT_EQ(float_bits(got.at(1, col)), float_bits(t.expected))
            << t.name << ", width " << width << ": " << got.at(1, col);
      }
      expect_reference_bits(a, b, c, t.name);
    }
  }
}

TEST_P(MicroKernel, NanAndInfinityPropagateThroughWholeBlocks) {
  dense a = rounding_matrix(13, 300, 12), b = rounding_matrix(300, 37, 13);
  a.at(2, 3) = NAN;
  a.at(7, 290) = INFINITY;
  b.at(290, 5) = 0.0f;  // infinity times zero: NaN in C(7, 5)
  b.at(100, 20) = -INFINITY;
  const dense c = rounding_matrix(13, 37, 14);
  const dense got = kernel_product(GetParam(), a, b, c);
  for (int32_t j = 0; j < 37; ++j) {
    EXPECT_TRUE(std::isnan(got.at(2, j))) << j;
    EXPECT_EQ(std::isnan(got.at(7, j)), j == 5 || j == 20) << j;
  }
  expect_reference_bits(a, b, c, "NaN and infinity");
}

// Empty extents leave C alone and touch neither A, B nor the workspace.
TEST_P(MicroKernel, EmptyExtentsLeaveCUnchanged) {
  struct extents {
    int32_t a_height, a_width, b_width;
  };
  for (const extents e : {extents{0, 4, 4}, {4, 0, 4}, {4, 4, 0}, {0, 0, 0}}) {
    dense c = filled(4, 4, 7.0f);
    matrix_block ab{e.a_width, e.a_height, nullptr};
    matrix_block bb{e.b_width, e.a_width, nullptr};
    matrix_block cb{4, 4, c.v.data()};
    micro_multiply_on(GetParam(), &ab, &bb, &cb, nullptr);
    for (float x : c.v) ASSERT_EQ(x, 7.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(SupportedPaths, MicroKernel,
                         ::testing::ValuesIn(supported_paths()),
                         [](const ::testing::TestParamInfo<micro_isa>& info) {
                           return std::string(micro_isa_name(info.param));
                         });

// The workspace covers the largest blocks of an edge on every path.
TEST(MicroWorkspace, GrowsWithTheEdgeAndStopsAtOneChunkOfDepth) {
  EXPECT_EQ(micro_workspace_bytes(0), 0u);
  EXPECT_GE(micro_workspace_bytes(1), 16u * 4);
  EXPECT_LT(micro_workspace_bytes(4096) / 4096,
            micro_workspace_bytes(2048) / 2048 * 3);
  EXPECT_EQ(micro_workspace_bytes(1 << 30) % 64, 0u);
}

// VANTOR_ISA: unset or empty picks the widest supported path of the table;
// a path this host runs is taken; anything else is a one-line reason that
// names the table's paths.
TEST(MicroChoice, VantorIsaForcesOrIsRefused) {
  const char* before = std::getenv("VANTOR_ISA");
  const std::string saved = before != nullptr ? before : "";
  std::string names;
  micro_isa widest = micro_isa::sse2;
  for (int32_t i = 0; i < micro_path_count; ++i) {
    if (i > 0) names += i + 1 == micro_path_count ? " or " : ", ";
    names += micro_path_table[i]->name;
    if (micro_path_table[i]->supported()) widest = micro_path_table[i]->isa;
  }
  EXPECT_EQ(micro_widest_supported(), widest);
  unsetenv("VANTOR_ISA");
  EXPECT_EQ(micro_kernel::prepare(), nullptr);
  EXPECT_EQ(micro_kernel::chosen(), widest);
  setenv("VANTOR_ISA", "", 1);
  EXPECT_EQ(micro_kernel::prepare(), nullptr);
  EXPECT_EQ(micro_kernel::chosen(), widest);
  for (int32_t i = 0; i < micro_path_count; ++i) {
    const micro_path_entry& path = *micro_path_table[i];
    setenv("VANTOR_ISA", path.name, 1);
    const char* reason = micro_kernel::prepare();
    if (path.supported()) {
      EXPECT_EQ(reason, nullptr);
      EXPECT_EQ(micro_kernel::chosen(), path.isa);
    } else {
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(std::string(reason),
                std::string("VANTOR_ISA is ") + path.name +
                    ", which this processor or its operating system does "
                    "not support");
    }
  }
  for (const char* bad : {"AVX2", "AVX512", "avx512f", "sse2 ", "x"}) {
    setenv("VANTOR_ISA", bad, 1);
    const char* reason = micro_kernel::prepare();
    ASSERT_NE(reason, nullptr) << bad;
    EXPECT_EQ(std::string(reason),
              std::string("VANTOR_ISA is '") + bad + "'; it must be " + names);
  }
  // A long value is quoted cut where a character begins: 13 three-byte
  // characters fill 39 bytes, the 14th would cross byte 40.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xe7\x9f\xa9";
  setenv("VANTOR_ISA", wide.c_str(), 1);
  const char* reason = micro_kernel::prepare();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason), "VANTOR_ISA is '" + wide.substr(0, 39) +
                                     "...'; it must be " + names);
  if (before != nullptr) {
    setenv("VANTOR_ISA", saved.c_str(), 1);
  } else {
    unsetenv("VANTOR_ISA");
  }
}

// The table itself: every path names itself, its tile is two vectors wide,
// sse2 is first and always runs, and each row's workspace holds its plan.
TEST(MicroPaths, TableRowsAreWhatThePathsRun) {
  ASSERT_GE(micro_path_count, 2);
  EXPECT_EQ(micro_path_table[0]->isa, micro_isa::sse2);
  EXPECT_TRUE(micro_path_table[0]->supported());
  for (int32_t i = 0; i < micro_path_count; ++i) {
    const micro_path_entry& path = *micro_path_table[i];
    EXPECT_EQ(&micro_path_of(path.isa), &path);
    EXPECT_STREQ(micro_isa_name(path.isa), path.name);
    EXPECT_EQ(path.nr, 2 * path.vector_floats) << path.name;
    EXPECT_GE(path.mr, 1) << path.name;
    EXPECT_GE(path.piece_depth, micro_depth_chunk) << path.name;
    for (int32_t i2 = 0; i2 < i; ++i2)
      EXPECT_LT(micro_path_table[i2]->vector_floats, path.vector_floats);
    EXPECT_LE(micro_workspace_bytes_on(path.isa, 300),
              micro_workspace_bytes(300));
  }
}

}  // namespace
