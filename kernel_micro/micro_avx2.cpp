// SPDX-License-Identifier: BSD-3-Clause
// The AVX2 path of the micro kernel: 6 x 16 blocks of C in twelve 8-lane
// registers. This unit alone is compiled for AVX2, and without FMA, so that
// every multiply and every add stays a separate, rounded instruction.
#include <immintrin.h>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"

#if !defined(__AVX2__) || defined(__FMA__)
#error "micro_avx2.cpp must be compiled with -mavx2 and without -mfma"
#endif

namespace {

struct avx2_vectors {
  using vec = __m256;
  static constexpr int32_t lanes = 8;
  // A is read where it lies, each value broadcast as it is read.
  static constexpr int32_t a_width = 1;
  static constexpr bool packs_a = false;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    *to = *from;
  }
  static MICRO_INLINE vec packed_a(const float* p) {
    return _mm256_broadcast_ss(p);
  }
  static MICRO_INLINE vec load(const float* p) { return _mm256_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm256_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm256_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm256_add_ps(x, y); }
};

}  // namespace

void micro_multiply_avx2(const matrix_block* a, const matrix_block* b,
                         matrix_block* c, void* workspace) {
  micro_path<avx2_vectors>::multiply(a, b, c, workspace);
}
