// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak's chains as fused multiply-adds on 8-lane vectors: the rate a
// library that fuses (OpenBLAS does) can reach. This unit alone is compiled
// with FMA; no program's arithmetic uses it.
#include <immintrin.h>

#include "tools/peak_chains.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "peak_fma.cpp must be compiled with -mavx2 -mfma"
#endif

namespace {

struct fma_vectors {
  using vec = __m256;
  static vec set1(float x) { return _mm256_set1_ps(x); }
  static vec mul_add(vec x, vec y, vec z) { return _mm256_fmadd_ps(x, y, z); }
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

float peak_chains_fma(int64_t rounds) {
  return run_fused_chains<fma_vectors>(rounds);
}
