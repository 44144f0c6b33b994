// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak's chains as fused multiply-adds on 16-lane AVX-512 vectors:
// the rate a library that fuses can reach with the widest vectors. This unit
// alone uses 512-bit fused instructions; no program's arithmetic uses it.
#include <immintrin.h>

#include "tools/peak_chains.h"

#if !defined(__AVX512F__)
#error "peak_avx512_fma.cpp must be compiled with -mavx512f"
#endif

namespace {

struct avx512_fma_vectors {
  using vec = __m512;
  static vec set1(float x) { return _mm512_set1_ps(x); }
  static vec mul_add(vec x, vec y, vec z) { return _mm512_fmadd_ps(x, y, z); }
  static vec add(vec x, vec y) { return _mm512_add_ps(x, y); }
  static float sum(vec v) {
    alignas(64) float lane[16];
    _mm512_store_ps(lane, v);
    float total = 0.0f;
    for (float x : lane) total += x;
    return total;
  }
};

}  // namespace

float peak_chains_avx512_fma(int64_t rounds) {
  return run_fused_chains<avx512_fma_vectors>(rounds);
}
