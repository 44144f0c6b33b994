// SPDX-License-Identifier: BSD-3-Clause
// The reference kernels, the oracle of every other kernel test, against
// values worked out by hand: the order of the depth, the rounding of each
// product and each sum, what a fused multiply-add or a sum carried in double
// would give instead, special values, and each block's own width as stride.
#include "kernel_reference/reference_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "support/matrices.h"

namespace {

const float two24 = 16777216.0f;
const float e = 1.0f + 0x1p-12f;  // e * e = 1 + 2^-11 + 2^-24, inexact in float

// One element: C(0, 0) = c_value + A row . B column through `kernel`.
float one_element(block_kernel_fn kernel, std::vector<float> a,
                  std::vector<float> b, float c_value) {
  const int32_t depth = int32_t(a.size());
  std::vector<float> c = {c_value};
  matrix_block ab{depth, 1, a.data()}, bb{1, depth, b.data()},
      cb{1, 1, c.data()};
  kernel(&ab, &bb, &cb);
  return c[0];
}

struct element_case {
  const char* name;
  std::vector<float> a, b;
  float c, single, split;  // the result in each arithmetic
};

TEST(ReferenceKernel, EachArithmeticRoundsAsItsProgramsDo) {
  const element_case cases[] = {
      // Fused: 2^-24 in single precision.
      {"product rounded to float before the sum (single) or exact in "
       "double (split)",
       {e},
       {e},
       -(1.0f + 0x1p-11f),
       0.0f,
       0x1p-24f},
      // Descending k gives 2 in both.
      {"k ascending", {1, 1, 1, 1}, {two24, 1, 1, -two24}, 0.0f, 0.0f, 0.0f},
      // A sum carried in double from one k to the next gives 2^24 + 2.
      {"C rounded to float after every k",
       {1, 1},
       {two24, 1},
       1.0f,
       two24,
       two24},
      {"adds to the old value", {2, 3}, {5, 7}, 0.5f, 31.5f, 31.5f},
      {"subnormal product survives",
       {0x1p-70f},
       {0x1p-70f},
       0.0f,
       0x1p-140f,
       0x1p-140f},
      {"subnormal operands and sum",
       {0x1p-130f, 0x1p-130f},
       {1, 1},
       0.0f,
       0x1p-129f,
       0x1p-129f},
      {"overflow to infinity in float (single) only",
       {0x1p100f},
       {0x1p100f},
       0.0f,
       INFINITY,
       INFINITY},
      {"infinity propagates", {INFINITY, 1}, {1, 1}, 0.0f, INFINITY, INFINITY},
      {"negative zero plus negative zero", {-0.0f}, {1}, -0.0f, -0.0f, -0.0f},
  };
  for (const element_case& t : cases) {
    EXPECT_EQ(float_bits(one_element(&reference_single_block, t.a, t.b, t.c)),
              float_bits(t.single))
        << "single: " << t.name;
    EXPECT_EQ(float_bits(one_element(&reference_split_block, t.a, t.b, t.c)),
              float_bits(t.split))
        << "split: " << t.name;
  }
  for (block_kernel_fn kernel :
       {&reference_single_block, &reference_split_block}) {
    EXPECT_TRUE(std::isnan(one_element(kernel, {0.0f}, {INFINITY}, 1.0f)));
    EXPECT_TRUE(std::isnan(one_element(kernel, {NAN, 1}, {1, 1}, 1.0f)));
  }
}

// 2 x 3 A, 3 x 2 B: C(r, j) = old + sum over k of A(r, k) * B(k, j), each
// block with its own width as stride; nothing past C's four elements moves.
TEST(ReferenceKernel, BlocksUseTheirOwnWidthAsStride) {
  std::vector<float> a = {1, 2, 3, 4, 5, 6};
  std::vector<float> b = {7, 8, 9, 10, 11, 12};
  std::vector<float> c = {1, 1, 1, 1, -99, -99};
  const float expected[4] = {1 + 58, 1 + 64, 1 + 139, 1 + 154};
  for (block_kernel_fn kernel :
       {&reference_single_block, &reference_split_block}) {
    std::vector<float> out = c;
    matrix_block ab{3, 2, a.data()}, bb{2, 3, b.data()}, cb{2, 2, out.data()};
    kernel(&ab, &bb, &cb);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(out[4], -99.0f);
    EXPECT_EQ(out[5], -99.0f);
  }
}

TEST(ReferenceKernel, EmptyExtentsChangeNothing) {
  std::vector<float> a(16, 1.0f), b(16, 1.0f);
  for (block_kernel_fn kernel :
       {&reference_single_block, &reference_split_block}) {
    for (auto [c_w, c_h, a_w] : {std::tuple{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
      std::vector<float> c(16, 7.0f);
      matrix_block ab{a_w, c_h, a.data()}, bb{c_w, a_w, b.data()},
          cb{c_w, c_h, c.data()};
      kernel(&ab, &bb, &cb);
      for (float x : c) ASSERT_EQ(x, 7.0f);
    }
  }
}

}  // namespace
