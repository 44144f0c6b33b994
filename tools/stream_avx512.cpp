// SPDX-License-Identifier: BSD-3-Clause
// vantor_stream's streams on 16-lane AVX-512 vectors; this unit alone is
// compiled for AVX-512 (without FMA where the compiler allows it; nothing
// contracts the read-write stream's multiply and add).
#include <immintrin.h>

#include "tools/stream_loops.h"

#if !defined(__AVX512F__)
#error "stream_avx512.cpp must be compiled with -mavx512f"
#endif

namespace {

struct avx512_vectors {
  using vec = __m512;
  static constexpr size_t lanes = 16;
  static vec set1(float x) { return _mm512_set1_ps(x); }
  static vec load(const float* p) { return _mm512_load_ps(p); }
  static void store(float* p, vec v) { _mm512_store_ps(p, v); }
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

float stream_read_avx512(const float* x, size_t n) {
  return read_pass<avx512_vectors>(x, n);
}

void stream_update_avx512(float* x, size_t n) {
  update_pass<avx512_vectors>(x, n);
}
