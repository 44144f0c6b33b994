// SPDX-License-Identifier: BSD-3-Clause
// The two streams vantor_stream times, written once over a vector type and
// compiled in each instruction set's own translation unit (internal linkage,
// so the AVX2 unit's copy never stands in for the baseline one).
#pragma once

#include <emmintrin.h>

#include <cstddef>

namespace {

// Vectors in flight per step: eight independent sums, so that the adds'
// latency never bounds a read stream that sits in L1.
constexpr int stream_unroll = 8;

// Read stream: one pass of aligned loads over x[0, n) into eight sums.
// n is a multiple of stream_unroll lanes-wide vectors. Returns the sum of
// all lanes so that no load is dropped as unused.
template <class V>
float read_pass(const float* x, size_t n) {
  using vec = typename V::vec;
  vec s[stream_unroll];
  for (int i = 0; i < stream_unroll; ++i) s[i] = V::set1(0.0f);
  for (size_t at = 0; at < n; at += stream_unroll * V::lanes) {
#pragma GCC unroll 8
    for (int i = 0; i < stream_unroll; ++i)
      s[i] = V::add(s[i], V::load(x + at + size_t(i) * V::lanes));
  }
  for (int i = 1; i < stream_unroll; ++i) s[0] = V::add(s[0], s[i]);
  return V::sum(s[0]);
}

// Read-write stream: x[i] = x[i] * 0.5 + 1 in place, a separate multiply and
// add; values settle at 2, so no subnormal or infinity ever slows a lane.
template <class V>
void update_pass(float* x, size_t n) {
  using vec = typename V::vec;
  const vec c = V::set1(0.5f);
  const vec d = V::set1(1.0f);
  for (size_t at = 0; at < n; at += stream_unroll * V::lanes) {
#pragma GCC unroll 8
    for (int i = 0; i < stream_unroll; ++i) {
      float* p = x + at + size_t(i) * V::lanes;
      V::store(p, V::add(V::mul(V::load(p), c), d));
    }
  }
}

// The baseline path: 4-lane SSE2 vectors.
struct stream_sse2_vectors {
  using vec = __m128;
  static constexpr size_t lanes = 4;
  static vec set1(float x) { return _mm_set1_ps(x); }
  static vec load(const float* p) { return _mm_load_ps(p); }
  static void store(float* p, vec v) { _mm_store_ps(p, v); }
  static vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static vec add(vec x, vec y) { return _mm_add_ps(x, y); }
  static float sum(vec v) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, v);
    return lane[0] + lane[1] + lane[2] + lane[3];
  }
};

}  // namespace
