// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_scalar/scalar_block_kernel.h"
#include "support/matrices.h"

namespace {

// Runs the scalar kernel, which adds A x B to C, on small block triples and checks C against
// hand-computed values or a separate reference. The blocks only borrow the storage of vectors, so
// those must outlive the kernel call.
matrix_block block(int32_t width, int32_t height, std::vector<float>* data) {
  return matrix_block{width, height, data->data()};
}

// Multiplies a 1 x depth row by a depth x 1 column, so a single element shows the rounding of each
// step.
float run1(std::vector<float> a, int32_t depth, std::vector<float> b,
           float c_value) {
  std::vector<float> c = {c_value};
  matrix_block ab = block(depth, 1, &a), bb = block(1, depth, &b),
               cb = block(1, 1, &c);
  scalar_block_kernel(&ab, &bb, &cb);
  return c[0];
}

TEST(ScalarKernel, RoundingCases) {
  const float two24 = 16777216.0f;
  struct rounding_case {
    const char* name;
    std::vector<float> a, b;
    float c, expected;
  };
  // In the second case 1 + 2^24 rounds to 2^24 and adding 1 leaves it there; a double sum would
  // reach 2^24 + 2. In the third, the square is 1 + 2^-11 + 2^-24, and its last term survives only
  // if the product is not rounded to float.
  const std::vector<rounding_case> cases = {
      {"multiply-add steps", {1, 2}, {3, 4}, 0.5f, 11.5f},
      {"rounded to float after every step", {1, 1}, {two24, 1}, 1.0f, two24},
      {"product kept in double",
       {1.0f + 0x1p-12f},
       {1.0f + 0x1p-12f},
       -(1.0f + 0x1p-11f),
       0x1p-24f},
      {"subnormal product survives", {0x1p-70f}, {0x1p-70f}, 0.0f, 0x1p-140f},
      {"infinity propagates", {INFINITY, 1}, {1, 1}, 0.0f, INFINITY},
  };
  for (const rounding_case& t : cases) {
    float got = run1(t.a, int32_t(t.a.size()), t.b, t.c);
    EXPECT_EQ(float_bits(got), float_bits(t.expected)) << t.name << ": " << got;
  }
  EXPECT_TRUE(std::isnan(run1({0.0f}, 1, {INFINITY}, 1.0f)));
  // The first step of the 1 x 2 case already stores 3.5.
  EXPECT_EQ(run1({1}, 1, {3}, 0.5f), 3.5f);
}

TEST(ScalarKernel, EmptyExtentsChangeNothing) {
  std::vector<float> a(16, 1.0f), b(16, 1.0f), c(16, 7.0f);
  // Each triple is C width, C height, A width; the last has 16 elements in C but no products to
  // add.
  for (auto [c_w, c_h, a_w] : {std::tuple{0, 4, 4}, {4, 0, 4}, {4, 4, 0}}) {
    matrix_block ab{a_w, c_h, a.data()}, bb{c_w, a_w, b.data()},
        cb{c_w, c_h, c.data()};
    scalar_block_kernel(&ab, &bb, &cb);
    for (float x : c) ASSERT_EQ(x, 7.0f);
  }
}

// Rows and columns of different extents, each block with its own stride.
TEST(ScalarKernel, MatchesPlainLoopOnOneBlockTriple) {
  dense a = rounding_matrix(3, 5, 1), b = rounding_matrix(5, 2, 2);
  dense c = reference_split(a, b);
  std::vector<float> cv(6, 0.0f);
  // matrix_block takes width first, dense takes rows first.
  matrix_block ab{5, 3, a.v.data()}, bb{2, 5, b.v.data()}, cb{2, 3, cv.data()};
  scalar_block_kernel(&ab, &bb, &cb);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(float_bits(cv[i]), float_bits(c.v[i]));
}

}  // namespace
