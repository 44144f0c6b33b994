// SPDX-License-Identifier: BSD-3-Clause
#include "kernel_reference/reference_kernel.h"

#include <cstdint>

// Each element of C is a chain over k that rereads its float from C at every step; depth comes
// from A alone, so B must have at least A width rows.
void reference_single_block(const matrix_block* a, const matrix_block* b,
                            matrix_block* c) {
  const int64_t rows = c->height;
  const int64_t cols = c->width;
  const int64_t depth = a->width;
  const int64_t b_stride = b->width;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t k = 0; k < depth; ++k) {
        const float x = c->data[r * cols + j];
        const float y = a->data[r * depth + k];
        const float z = b->data[k * b_stride + j];
        // The product rounds before the sum: with y = z = 1 + 2^-12 and x = -(1 + 2^-11), p
        // becomes 1 + 2^-11 and s is 0.
        const float p = y * z;
        const float s = x + p;
        c->data[r * cols + j] = s;
      }
    }
  }
}

void reference_split_block(const matrix_block* a, const matrix_block* b,
                           matrix_block* c) {
  const int64_t rows = c->height;
  const int64_t cols = c->width;
  const int64_t depth = a->width;
  const int64_t b_stride = b->width;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < cols; ++j) {
      for (int64_t k = 0; k < depth; ++k) {
        const double x = c->data[r * cols + j];
        const double y = a->data[r * depth + k];
        const double z = b->data[k * b_stride + j];
        // The same three inputs give 2^-24 here, because p keeps the product's last bit.
        const double p = y * z;
        const double s = x + p;
        c->data[r * cols + j] = static_cast<float>(s);
      }
    }
  }
}
