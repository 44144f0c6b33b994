// SPDX-License-Identifier: BSD-3-Clause
#include "kernel_scalar/scalar_block_kernel.h"

// Adds A x B into C element by element, stepping rows by each block's own width, so rows must lie
// back to back.
void scalar_block_kernel(const matrix_block* a, const matrix_block* b,
                         matrix_block* c) {
  const int32_t rows = c->height;
  const int32_t cols = c->width;
  const int32_t depth = a->width;
  const float* a_data = a->data;
  const float* b_data = b->data;
  const int32_t b_stride = b->width;
  float* c_data = c->data;
  for (int32_t r = 0; r < rows; ++r) {
    const float* a_row = a_data + r * depth;
    float* c_row = c_data + r * cols;
    for (int32_t j = 0; j < cols; ++j) {
      for (int32_t k = 0; k < depth; ++k) {
        const double x = c_row[j];
        const double y = a_row[k];
        const double z = b_data[k * b_stride + j];
        const double p = y * z;
        const double s = x + p;
        // Narrowing at every k shows in the result: from 16777216, adding two products of 1 stays
        // at 16777216, where a sum kept in double would reach 16777218.
        c_row[j] = static_cast<float>(s);
      }
    }
  }
}
