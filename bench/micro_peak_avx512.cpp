// SPDX-License-Identifier: BSD-3-Clause
// The multiply-then-add peak of the AVX-512 path for micro_bench's ratios:
// vantor_peak's fourteen chains s_i = s_i * c + x on 16-lane vectors,
// separate multiplies and adds. Compiled for AVX-512 without FMA; called
// only where the processor runs the path.
#include <immintrin.h>

#include <cstdint>

#if !defined(__AVX512F__) || (defined(__FMA__) && !defined(__clang__))
#error "micro_peak_avx512.cpp must be compiled with -mavx512f and -mno-fma"
#endif

float peak_chains_avx512(int64_t rounds) {
  constexpr int chains = 14;
  __m512 s[chains];
  const __m512 c = _mm512_set1_ps(0.5f);
  const __m512 x = _mm512_set1_ps(1.0f);
  for (int i = 0; i < chains; ++i) s[i] = _mm512_set1_ps(float(i));
  for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 14
    for (int i = 0; i < chains; ++i)
      s[i] = _mm512_add_ps(_mm512_mul_ps(s[i], c), x);
  }
  __m512 total = s[0];
  for (int i = 1; i < chains; ++i) total = _mm512_add_ps(total, s[i]);
  float lanes[16];
  _mm512_storeu_ps(lanes, total);
  float sum = 0.0f;
  for (float v : lanes) sum += v;
  return sum;
}
