// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak's multiply-then-add chains on 16-lane AVX-512 vectors; this
// unit alone is compiled for AVX-512, without FMA where the compiler allows
// it and never contracting a multiply and an add (a build test checks that
// its object holds no fused instruction).
#include <immintrin.h>

#include "tools/peak_chains.h"

#if !defined(__AVX512F__)
#error "peak_avx512.cpp must be compiled with -mavx512f"
#endif

namespace {

struct avx512_vectors {
  using vec = __m512;
  static vec set1(float x) { return _mm512_set1_ps(x); }
  static vec mul(vec x, vec y) { return _mm512_mul_ps(x, y); }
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

float peak_chains_avx512(int64_t rounds) {
  return run_chains<avx512_vectors>(rounds);
}
