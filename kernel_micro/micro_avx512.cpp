// SPDX-License-Identifier: BSD-3-Clause
// The AVX-512 path of the micro kernel: 12 x 32 tiles of C in twenty-four
// 16-lane registers. This unit alone is compiled for AVX-512 (F, BW, DQ,
// VL), and without FMA and without contraction, so that every multiply and
// every add stays a separate, rounded instruction.
#include <immintrin.h>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"
#include "platform/cpu.h"

// GCC keeps FMA apart (-mno-fma); Clang's AVX-512 implies FMA, and there
// -ffp-contract=off alone keeps every multiply and add separate.
#if !defined(__AVX512F__) || !defined(__AVX512VL__) || \
    (defined(__FMA__) && !defined(__clang__))
#error \
    "micro_avx512.cpp must be compiled with -mavx512f -mavx512vl and -mno-fma"
#endif

namespace {

// The whole tile in registers: sums of row r in zmm(2r) and zmm(2r+1), the
// two B vectors of one k in zmm24 and zmm25 (even k) or zmm26 and zmm27
// (odd k), the A value of a row broadcast into zmm28 (even rows) or zmm29
// (odd rows), the products in zmm30 and zmm31. One k: for each row, the A
// value broadcast, multiplied by each B vector and added to the row's sums,
// in the operand order of the other paths (mul(a, b), add(sum, product)).
// `s`: the k within a loop iteration (A strips hold 12 floats a k, B panels
// 32), `r` the row, `x` its A register, `b0` and `b1` the B registers.
#define MICRO_AVX512_ROW(s, r, x, b0, b1, c0, c1)   \
  "vbroadcastss " #s "*48+" #r "*4(%[a]), %%zmm" #x \
  "\n\t"                                            \
  "vmulps %%zmm" #b0 ", %%zmm" #x                   \
  ", %%zmm30\n\t"                                   \
  "vmulps %%zmm" #b1 ", %%zmm" #x                   \
  ", %%zmm31\n\t"                                   \
  "vaddps %%zmm30, %%zmm" #c0 ", %%zmm" #c0         \
  "\n\t"                                            \
  "vaddps %%zmm31, %%zmm" #c1 ", %%zmm" #c1 "\n\t"
#define MICRO_AVX512_STEP(s, b0, b1)                                       \
  "vmovaps " #s "*128(%[b]), %%zmm" #b0                                    \
  "\n\t"                                                                   \
  "vmovaps " #s "*128+64(%[b]), %%zmm" #b1 "\n\t" MICRO_AVX512_ROW(        \
      s, 0, 28, b0, b1, 0, 1) MICRO_AVX512_ROW(s, 1, 29, b0, b1, 2, 3)     \
      MICRO_AVX512_ROW(s, 2, 28, b0, b1, 4, 5) MICRO_AVX512_ROW(           \
          s, 3, 29, b0, b1, 6, 7) MICRO_AVX512_ROW(s, 4, 28, b0, b1, 8, 9) \
          MICRO_AVX512_ROW(s, 5, 29, b0, b1, 10, 11)                       \
              MICRO_AVX512_ROW(s, 6, 28, b0, b1, 12, 13)                   \
                  MICRO_AVX512_ROW(s, 7, 29, b0, b1, 14, 15)               \
                      MICRO_AVX512_ROW(s, 8, 28, b0, b1, 16, 17)           \
                          MICRO_AVX512_ROW(s, 9, 29, b0, b1, 18, 19)       \
                              MICRO_AVX512_ROW(s, 10, 28, b0, b1, 20, 21)  \
                                  MICRO_AVX512_ROW(s, 11, 29, b0, b1, 22, 23)
#define MICRO_AVX512_C(move)                                                   \
  "movq 0(%[c]), %[p]\n\t" move(0, 0)                                          \
      move(64, 1) "movq 8(%[c]), %[p]\n\t" move(0, 2) move(                    \
          64, 3) "movq 16(%[c]), %[p]\n\t" move(0, 4)                          \
          move(64, 5) "movq 24(%[c]), %[p]\n\t" move(0, 6) move(               \
              64, 7) "movq 32(%[c]), %[p]\n\t" move(0, 8)                      \
              move(64, 9) "movq 40(%[c]), %[p]\n\t" move(0, 10) move(          \
                  64, 11) "movq 48(%[c]), %[p]\n\t" move(0, 12)                \
                  move(64, 13) "movq 56(%[c]), %[p]\n\t" move(0, 14) move(     \
                      64, 15) "movq 64(%[c]), %[p]\n\t" move(0, 16)            \
                      move(64, 17) "movq 72(%[c]), %[p]\n\t" move(0, 18) move( \
                          64, 19) "movq 80(%[c]), %[p]\n\t" move(0, 20)        \
                          move(64, 21) "movq 88(%[c]), %[p]\n\t" move(0, 22)   \
                              move(64, 23)
#define MICRO_AVX512_LOAD(off, r) "vmovups " #off "(%[p]), %%zmm" #r "\n\t"
#define MICRO_AVX512_STORE(off, r) "vmovups %%zmm" #r ", " #off "(%[p])\n\t"

struct avx512_vectors {
  using vec = __m512;
  static constexpr int32_t lanes = 16;
  static constexpr int32_t mr = 12;
  // A strips hold one float per value, broadcast as it is read.
  static constexpr int32_t a_width = 1;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    *to = *from;
  }
  static MICRO_INLINE vec packed_a(const float* p) {
    return _mm512_set1_ps(*p);
  }
  // Whole strips are packed eight k at a time with transposes: rows 0-7 as
  // one 8 x 8 transpose of 8-lane vectors, rows 8-11 as two 4 x 4 ones, each
  // k's twelve values stored together. Moves only, so the bits are the
  // source's.
  static constexpr bool packs_strips = true;
  static int32_t pack_a_strip(const float* const* src, int32_t count,
                              float* out) {
    int32_t q = 0;
    for (; q + 8 <= count; q += 8) {
      const __m256 r0 = _mm256_loadu_ps(src[0] + q);
      const __m256 r1 = _mm256_loadu_ps(src[1] + q);
      const __m256 r2 = _mm256_loadu_ps(src[2] + q);
      const __m256 r3 = _mm256_loadu_ps(src[3] + q);
      const __m256 r4 = _mm256_loadu_ps(src[4] + q);
      const __m256 r5 = _mm256_loadu_ps(src[5] + q);
      const __m256 r6 = _mm256_loadu_ps(src[6] + q);
      const __m256 r7 = _mm256_loadu_ps(src[7] + q);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
      const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
      const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
      const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
      const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
      const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
      const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
      const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
      const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
      const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      float* o = out + ptrdiff_t{q} * mr;
      _mm256_storeu_ps(o + 0 * mr, _mm256_permute2f128_ps(u0, u4, 0x20));
      _mm256_storeu_ps(o + 1 * mr, _mm256_permute2f128_ps(u1, u5, 0x20));
      _mm256_storeu_ps(o + 2 * mr, _mm256_permute2f128_ps(u2, u6, 0x20));
      _mm256_storeu_ps(o + 3 * mr, _mm256_permute2f128_ps(u3, u7, 0x20));
      _mm256_storeu_ps(o + 4 * mr, _mm256_permute2f128_ps(u0, u4, 0x31));
      _mm256_storeu_ps(o + 5 * mr, _mm256_permute2f128_ps(u1, u5, 0x31));
      _mm256_storeu_ps(o + 6 * mr, _mm256_permute2f128_ps(u2, u6, 0x31));
      _mm256_storeu_ps(o + 7 * mr, _mm256_permute2f128_ps(u3, u7, 0x31));
      for (int32_t half = 0; half < 8; half += 4) {
        __m128 x0 = _mm_loadu_ps(src[8] + q + half);
        __m128 x1 = _mm_loadu_ps(src[9] + q + half);
        __m128 x2 = _mm_loadu_ps(src[10] + q + half);
        __m128 x3 = _mm_loadu_ps(src[11] + q + half);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
        _mm_storeu_ps(o + (half + 0) * mr + 8, x0);
        _mm_storeu_ps(o + (half + 1) * mr + 8, x1);
        _mm_storeu_ps(o + (half + 2) * mr + 8, x2);
        _mm_storeu_ps(o + (half + 3) * mr + 8, x3);
      }
    }
    return q;
  }
  static MICRO_INLINE vec load(const float* p) { return _mm512_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm512_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm512_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm512_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm512_add_ps(x, y); }

  // The whole 12 x 32 tile, four k an iteration, scheduled by hand: the 24
  // sums, the B vectors of two k, two broadcast A values and two products
  // take the 32 registers. The k past a multiple of four run one at a time
  // after it.
  static void full_tile(const float* a, const float* b, int32_t kc,
                        float* const* c) {
    int64_t quads = kc / 4;
    int64_t singles = kc % 4;
    float* p = nullptr;
    __asm__ volatile(
        MICRO_AVX512_C(MICRO_AVX512_LOAD)  //
        "testq %[n], %[n]\n\t"
        "jz 2f\n\t"
        ".p2align 5\n"
        "1:\n\t"  //
        MICRO_AVX512_STEP(0, 24, 25) MICRO_AVX512_STEP(1, 26, 27)
            MICRO_AVX512_STEP(2, 24, 25) MICRO_AVX512_STEP(3, 26, 27)  //
        "addq $192, %[a]\n\t"
        "addq $512, %[b]\n\t"
        "decq %[n]\n\t"
        "jnz 1b\n"
        "2:\n\t"
        "testq %[m], %[m]\n\t"
        "jz 4f\n"
        "3:\n\t"                      //
        MICRO_AVX512_STEP(0, 24, 25)  //
        "addq $48, %[a]\n\t"
        "addq $128, %[b]\n\t"
        "decq %[m]\n\t"
        "jnz 3b\n"
        "4:\n\t"  //
        MICRO_AVX512_C(MICRO_AVX512_STORE)
        : [a] "+r"(a), [b] "+r"(b), [n] "+r"(quads), [m] "+r"(singles),
          [p] "=&r"(p)
        : [c] "r"(c)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
          "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20",
          "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",
          "xmm28", "xmm29", "xmm30", "xmm31");
  }
};

void run_avx512(const micro_job& job, const micro_plan& plan, void* workspace) {
  micro_path<avx512_vectors>::run(job, plan, workspace);
}

}  // namespace

// The path's row of the table (kernel_micro/micro_kernel.h).
extern const micro_path_entry micro_avx512_path = {micro_isa::avx512,
                                                   "avx512",
                                                   avx512_vectors::lanes,
                                                   avx512_vectors::mr,
                                                   2 * avx512_vectors::lanes,
                                                   avx512_vectors::a_width,
                                                   512,   // least chunk depth
                                                   256,   // piece depth
                                                   true,  // strip by strip
                                                   &cpu_runs_avx512,
                                                   &run_avx512};
