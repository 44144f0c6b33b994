// SPDX-License-Identifier: BSD-3-Clause
// The loop vantor_peak times, written once over a vector type and compiled
// in each instruction set's own translation unit (internal linkage, so the
// AVX2 unit's copy never stands in for the baseline one).
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace {

// Fourteen independent chains s_i = s_i * c + x, register only: per round
// fourteen multiplies and fourteen adds, separate instructions, each chain
// six cycles of latency deep on processors with 3-cycle multiply and add, so
// that two multiplies and two adds can issue every cycle. The sums settle at
// 2 x (c = 0.5): no subnormal, infinity or NaN ever slows a lane. Returns the
// sum of all lanes, so that nothing is dropped as unused.
constexpr int peak_chain_num = 14;

template <class V>
float run_chains(int64_t rounds) {
  using vec = typename V::vec;
  vec s[peak_chain_num];
  const vec c = V::set1(0.5f);
  const vec x = V::set1(1.0f);
  for (int i = 0; i < peak_chain_num; ++i) s[i] = V::set1(float(i));
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 14
    for (int i = 0; i < peak_chain_num; ++i) s[i] = V::add(V::mul(s[i], c), x);
  }
  vec total = s[0];
  for (int i = 1; i < peak_chain_num; ++i) total = V::add(total, s[i]);
  return V::sum(total);
}

// The same chains as one fused multiply-add each, s_i = fma(s_i, c, x): two
// operations per instruction, the rate a library that fuses can reach.
template <class V>
float run_fused_chains(int64_t rounds) {
  using vec = typename V::vec;
  vec s[peak_chain_num];
  const vec c = V::set1(0.5f);
  const vec x = V::set1(1.0f);
  for (int i = 0; i < peak_chain_num; ++i) s[i] = V::set1(float(i));
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 14
    for (int i = 0; i < peak_chain_num; ++i) s[i] = V::mul_add(s[i], c, x);
  }
  vec total = s[0];
  for (int i = 1; i < peak_chain_num; ++i) total = V::add(total, s[i]);
  return V::sum(total);
}

// The baseline path: 4-lane SSE2 vectors.
struct peak_sse2_vectors {
  using vec = __m128;
  static vec set1(float x) { return _mm_set1_ps(x); }
  static vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static vec add(vec x, vec y) { return _mm_add_ps(x, y); }
  static float sum(vec v) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, v);
    return lane[0] + lane[1] + lane[2] + lane[3];
  }
};

}  // namespace
