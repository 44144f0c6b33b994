// SPDX-License-Identifier: BSD-3-Clause
// The tile kernel on single block triples, against the single-precision
// reference kernel, which adds A(r, k) * B(k, j) to C(r, j) for k ascending:
// tile steps, order of addition, special values, and edges that are not whole
// tiles, with blocks placed against inaccessible pages so that any access
// outside a block faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernel_sse/sse_tile_kernel.h"
#include "platform/memory.h"
#include "support/guarded_memory.h"
#include "support/matrices.h"

namespace {

// A block whose storage starts on the boundary of vantor_sse's policy.
struct aligned_block {
  matrix_block block{};
  explicit aligned_block(const dense& m) {
    block.width = m.cols;
    block.height = m.rows;
    block.data = static_cast<float*>(allocate_storage(
        sizeof(float) * (m.v.size() + 1), sse_kernel::block_alignment));
    for (size_t i = 0; i < m.v.size(); ++i) block.data[i] = m.v[i];
  }
  ~aligned_block() { release_storage(block.data); }
  aligned_block(const aligned_block&) = delete;
  aligned_block& operator=(const aligned_block&) = delete;
  dense values() const {
    dense m(block.height, block.width);
    for (size_t i = 0; i < m.v.size(); ++i) m.v[i] = block.data[i];
    return m;
  }
};

// C + A x B through the kernel.
dense kernel_product(const dense& a, const dense& b, const dense& c) {
  aligned_block ab(a), bb(b), cb(c);
  sse_tile_kernel(&ab.block, &bb.block, &cb.block);
  return cb.values();
}

void expect_reference_bits(const dense& a, const dense& b, const dense& c,
                           const std::string& label) {
  dense expected = c;
  add_single_reference(a, b, &expected);
  std::string why;
  EXPECT_TRUE(same_bits(expected, kernel_product(a, b, c), &why))
      << label << ": " << why;
}

TEST(SseKernel, OneTileStepAddsToOldValues) {
  expect_reference_bits(integer_matrix(4, 4, 1), integer_matrix(4, 4, 2),
                        integer_matrix(4, 4, 3), "integers 4x4");
  expect_reference_bits(rounding_matrix(4, 4, 4), rounding_matrix(4, 4, 5),
                        rounding_matrix(4, 4, 6), "rounding 4x4");
}

// Depth tile 0 comes before depth tile 1: 2^24 + 1 + 1 + 1 stays 2^24, minus
// 2^24 is 0, then 1 + 1 + 1 gives 3 (the other tile order would give 6).
TEST(SseKernel, EightByEightTakesDepthTilesInOrder) {
  const float two24 = 16777216.0f;
  dense a = filled(8, 8, 1.0f), b(8, 8);
  const float column[8] = {two24, 1, 1, 1, -two24, 1, 1, 1};
  for (int32_t k = 0; k < 8; ++k)
    for (int32_t j = 0; j < 8; ++j) b.at(k, j) = column[k];
  const dense got = kernel_product(a, b, dense(8, 8));
  for (float x : got.v) ASSERT_EQ(x, 3.0f);
  expect_reference_bits(rounding_matrix(8, 8, 7), rounding_matrix(8, 8, 8),
                        rounding_matrix(8, 8, 9), "rounding 8x8");
}

// 8 x 8 A, 8 x 4 B and C: C row i starts at element 4 i, and nothing past the
// 32 elements of C is written.
TEST(SseKernel, NarrowBlocksUseTheirOwnWidthAsStride) {
  const dense a = rounding_matrix(8, 8, 10), b = rounding_matrix(8, 4, 11);
  dense expected(8, 4);
  add_single_reference(a, b, &expected);
  aligned_block ab(a), bb(b);
  float* c = static_cast<float*>(
      allocate_storage(sizeof(float) * 64, sse_kernel::block_alignment));
  for (int i = 0; i < 64; ++i) c[i] = i < 32 ? 0.0f : -99.0f;
  matrix_block cb{4, 8, c};
  sse_tile_kernel(&ab.block, &bb.block, &cb);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(float_bits(c[i]), float_bits(expected.v[i])) << i;
  for (int i = 32; i < 64; ++i) EXPECT_EQ(c[i], -99.0f) << i;
  release_storage(c);
}

TEST(SseKernel, EmptyExtentsLeaveCUnchanged) {
  std::vector<float> a(64, 1.0f), b(64, 1.0f);
  const dense c0 = filled(4, 4, 7.0f);
  struct extents {
    int32_t a_height, a_width, b_width;
  };
  for (const extents e : {extents{0, 4, 4}, {4, 0, 4}, {4, 4, 0}, {0, 0, 0}}) {
    aligned_block cb(c0);
    matrix_block ab{e.a_width, e.a_height, a.data()};
    matrix_block bb{e.b_width, e.a_width, b.data()};
    sse_tile_kernel(&ab, &bb, &cb.block);
    for (float x : cb.values().v) ASSERT_EQ(x, 7.0f);
  }
}

// The column in every lane position, and past the last whole vector, where the
// scalar edge code takes it: A of ones, the column down B.
TEST(SseKernel, AdditionOrderOfOneTileColumn) {
  const float two24 = 16777216.0f;
  struct order_case {
    const char* name;
    float column[4];
    float old_value, expected;
  };
  const order_case cases[] = {
      {"2^24 first", {two24, 1, 1, -two24}, 0.0f, 0.0f},
      {"upside down", {-two24, 1, 1, two24}, 0.0f, 2.0f},
      {"zeros keep the old value", {0, 0, 0, 0}, 5.0f, 5.0f},
  };
  for (const order_case& t : cases) {
    for (int32_t width : {4, 5, 7, 12, 16, 19}) {
      for (int32_t col = 0; col < width; ++col) {
        const dense a = filled(4, 4, 1.0f);
        dense b = filled(4, width, 1.0f);
        for (int32_t q = 0; q < 4; ++q) b.at(q, col) = t.column[q];
        const dense got = kernel_product(a, b, filled(4, width, t.old_value));
        for (int32_t r = 0; r < 4; ++r)
          ASSERT_EQ(float_bits(got.at(r, col)), float_bits(t.expected))
              << t.name << ", width " << width << ", column " << col << ", row "
              << r << ": " << got.at(r, col);
      }
    }
  }
}

// Depth that is not a multiple of 4: the last, partial depth tile comes after
// all whole ones for every element. Down the depth B holds 2^24, 1, 1, 1,
// -2^24 and then ones: k ascending gives 2^24 (the three ones are lost), then
// 0, then one per remaining k; any other order of the depth tiles gives more.
// Rows and columns run over every path: whole tiles, neighbouring tiles
// together, partial tile rows and scalar columns, aligned or not.
TEST(SseKernel, PartialDepthTileComesLast) {
  const float two24 = 16777216.0f;
  for (int32_t depth : {5, 6, 7, 9, 10, 11}) {
    for (int32_t rows : {1, 3, 4, 6}) {
      for (int32_t cols : {3, 4, 8, 12, 13, 16, 20, 29}) {
        const dense a = filled(rows, depth, 1.0f);
        dense b = filled(depth, cols, 1.0f);
        for (int32_t j = 0; j < cols; ++j) {
          b.at(0, j) = two24;
          b.at(4, j) = -two24;
        }
        const dense got = kernel_product(a, b, dense(rows, cols));
        const float expected = float(depth - 5);
        for (int32_t i = 0; i < rows; ++i)
          for (int32_t j = 0; j < cols; ++j)
            ASSERT_EQ(float_bits(got.at(i, j)), float_bits(expected))
                << rows << "x" << depth << "x" << cols << " at " << i << ", "
                << j << ": " << got.at(i, j);
        expect_reference_bits(rounding_matrix(rows, depth, 40),
                              rounding_matrix(depth, cols, 41),
                              rounding_matrix(rows, cols, 42),
                              "rounding " + shape_name(rows, depth, cols));
      }
    }
  }
}

// Special values, in a vector lane (column 1 of 8) and in the scalar edge
// (column 4 of 5): each product and sum rounded on its own, nothing flushed.
TEST(SseKernel, SpecialValuesAndRounding) {
  const float e = 1.0f + 0x1p-12f;
  struct value_case {
    const char* name;
    float a0, a1, b0, b1, old_value, expected;
  };
  const value_case cases[] = {
      // e * e = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11: a fused multiply-add
      // would leave 2^-24.
      {"product rounded before the sum", e, 0.0f, e, 0.0f, -(1.0f + 0x1p-11f),
       0.0f},
      {"subnormal product survives", 0x1p-70f, 0.0f, 0x1p-70f, 0.0f, 0.0f,
       0x1p-140f},
      {"subnormal operand and sum", 0x1p-130f, 0x1p-130f, 1.0f, 1.0f, 0.0f,
       0x1p-129f},
      {"infinity in A", INFINITY, 1.0f, 2.0f, 3.0f, 0.0f, INFINITY},
      {"negative infinity in A", 1.0f, -INFINITY, 2.0f, 3.0f, 1.0f, -INFINITY},
      {"overflow to infinity", 0x1p100f, 0.0f, 0x1p100f, 0.0f, 0.0f, INFINITY},
  };
  for (const value_case& t : cases) {
    for (int32_t width : {8, 5}) {
      const int32_t col = width == 8 ? 1 : 4;
      dense a(2, 2), b(2, width), c(2, width);
      a.at(1, 0) = t.a0;
      a.at(1, 1) = t.a1;
      b.at(0, col) = t.b0;
      b.at(1, col) = t.b1;
      c.at(1, col) = t.old_value;
      const dense got = kernel_product(a, b, c);
      EXPECT_EQ(float_bits(got.at(1, col)), float_bits(t.expected))
          << t.name << ", width " << width << ": " << got.at(1, col);
      expect_reference_bits(a, b, c, t.name);
    }
  }
}

TEST(SseKernel, NanAndInfinityInAPropagate) {
  dense a = rounding_matrix(6, 9, 12), b = rounding_matrix(9, 13, 13);
  a.at(2, 3) = NAN;
  a.at(4, 8) = INFINITY;
  b.at(8, 5) = 0.0f;  // infinity times zero: NaN in C(4, 5)
  const dense c = rounding_matrix(6, 13, 14);
  const dense got = kernel_product(a, b, c);
  for (int32_t j = 0; j < 13; ++j) {
    EXPECT_TRUE(std::isnan(got.at(2, j))) << j;
    EXPECT_EQ(std::isnan(got.at(4, j)), j == 5) << j;
    if (j != 5) {
      EXPECT_TRUE(std::isinf(got.at(4, j))) << j;
    }
    EXPECT_TRUE(std::isfinite(got.at(1, j))) << j;
  }
  expect_reference_bits(a, b, c, "NaN and infinity");
}

// Every shape from 1 x 1 x 1 to 13 x 13 x 13 in steps that cover each
// remainder of rows and columns, on 32-byte aligned blocks.
TEST(SseKernel, EveryEdgeShapeMatchesThePlainLoop) {
  for (int32_t rows = 1; rows <= 13; ++rows)
    for (int32_t depth : {1, 2, 5, 8})
      for (int32_t cols = 1; cols <= 25; ++cols)
        expect_reference_bits(rounding_matrix(rows, depth, uint32_t(rows)),
                              rounding_matrix(depth, cols, uint32_t(cols)),
                              rounding_matrix(rows, cols, uint32_t(depth)),
                              shape_name(rows, depth, cols));
}

TEST(SseKernel, NeverTouchesMemoryOutsideTheBlocks) {
  struct shape {
    int32_t rows, depth, cols;
  };
  const shape shapes[] = {
      {1, 1, 1},    {3, 5, 7},   {7, 7, 7},    {5, 9, 13},
      {6, 4, 12},   {13, 3, 17}, {4, 4, 4},    {8, 8, 8},
      {6, 16, 16},  {1, 1, 9},   {7, 1, 33},   {2, 6, 20},
      {12, 11, 28}, {9, 7, 36},  {64, 64, 64}, {63, 65, 67}};
  for (const shape& s : shapes) {
    for (auto where : {guarded_floats::at_start, guarded_floats::at_end}) {
      const dense a = rounding_matrix(s.rows, s.depth, 20);
      const dense b = rounding_matrix(s.depth, s.cols, 21);
      const dense c = rounding_matrix(s.rows, s.cols, 22);
      guarded_block ab(a, where), bb(b, where), cb(c, where);
      sse_tile_kernel(&ab.block, &bb.block, &cb.block);
      dense expected = c;
      add_single_reference(a, b, &expected);
      std::string why;
      EXPECT_TRUE(same_bits(expected, cb.values(), &why))
          << shape_name(s.rows, s.depth, s.cols)
          << (where == guarded_floats::at_start ? " at start" : " at end")
          << ": " << why;
    }
  }
}

// Blocks that start on odd addresses (4 bytes past a 32-byte boundary) take
// the unaligned path and give the same bits.
TEST(SseKernel, MisalignedBlocksGiveTheSameBits) {
  for (int32_t n : {4, 8, 12, 16, 20, 64}) {
    const dense a = rounding_matrix(n, n, 30), b = rounding_matrix(n, n, 31);
    const dense c = rounding_matrix(n, n, 32);
    dense expected = c;
    add_single_reference(a, b, &expected);
    std::vector<float*> storage;
    matrix_block blocks[3];
    const dense* values[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
      float* p = static_cast<float*>(
          allocate_storage(sizeof(float) * (size_t(n) * n + 1), 32));
      storage.push_back(p);
      std::copy(values[i]->v.begin(), values[i]->v.end(), p + 1);
      blocks[i] = matrix_block{n, n, p + 1};
    }
    sse_tile_kernel(&blocks[0], &blocks[1], &blocks[2]);
    dense got(n, n);
    std::copy(blocks[2].data, blocks[2].data + n * n, got.v.begin());
    std::string why;
    EXPECT_TRUE(same_bits(expected, got, &why)) << n << ": " << why;
    for (float* p : storage) release_storage(p);
  }
}

}  // namespace
