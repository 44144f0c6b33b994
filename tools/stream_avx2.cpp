// SPDX-License-Identifier: BSD-3-Clause
// vantor_stream's streams on 8-lane AVX2 vectors; this unit alone is
// compiled for AVX2, and without FMA.
#include <immintrin.h>

#include "tools/stream_loops.h"

#if !defined(__AVX2__) || defined(__FMA__)
#error "stream_avx2.cpp must be compiled with -mavx2 and without -mfma"
#endif

namespace {

// The operations read_pass and update_pass need from a vector type; lanes sets their stride, 8
// vectors of 8 floats, or 64 elements a step.
struct avx2_vectors {
  using vec = __m256;
  static constexpr size_t lanes = 8;
  static vec set1(float x) { return _mm256_set1_ps(x); }
  // The aligned forms of load and store fault unless p is on a 32-byte boundary.
  static vec load(const float* p) { return _mm256_load_ps(p); }
  static void store(float* p, vec v) { _mm256_store_ps(p, v); }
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

// n must be a multiple of 64: the loop has no scalar tail and would read past the end.
float stream_read_avx2(const float* x, size_t n) {
  return read_pass<avx2_vectors>(x, n);
}

void stream_update_avx2(float* x, size_t n) { update_pass<avx2_vectors>(x, n); }
