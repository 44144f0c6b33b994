// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak's chains on 8-lane AVX2 vectors; this unit alone is compiled
// for AVX2, and without FMA.
#include <immintrin.h>

#include "tools/peak_chains.h"

#if !defined(__AVX2__) || defined(__FMA__)
#error "peak_avx2.cpp must be compiled with -mavx2 and without -mfma"
#endif

namespace {

struct avx2_vectors {
  using vec = __m256;
  static vec set1(float x) { return _mm256_set1_ps(x); }
  static vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
  static vec add(vec x, vec y) { return _mm256_add_ps(x, y); }
  static float sum(vec v) {
    alignas(32) float lane[8];
    _mm256_store_ps(lane, v);
    float total = 0.0f;
    for (float x : lane) total += x;
    return total;
  }
};

}  // namespace

float peak_chains_avx2(int64_t rounds) {
  return run_chains<avx2_vectors>(rounds);
}
