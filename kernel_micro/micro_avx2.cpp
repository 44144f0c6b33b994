// SPDX-License-Identifier: BSD-3-Clause
// The AVX2 path of the micro kernel: 6 x 16 tiles of C in twelve 8-lane
// registers. This unit alone is compiled for AVX2, and without FMA, so that
// every multiply and every add stays a separate, rounded instruction.
#include <immintrin.h>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"
#include "platform/cpu.h"

#if !defined(__AVX2__) || defined(__FMA__)
#error "micro_avx2.cpp must be compiled with -mavx2 and without -mfma"
#endif

namespace {

// The whole tile in registers: sums of row r in ymm(2r) and ymm(2r+1), the
// two B vectors of one k in ymm12 and ymm13, the broadcast A value in ymm14,
// one product in ymm15. One k: for each row, the A value broadcast,
// multiplied by each B vector and added to the row's sums, in the operand
// order of the other tiles (mul(a, b), add(sum, product)). `s`: the k within
// a loop iteration (A strips hold 6 floats a k, B panels 16), `r` the row.
#define MICRO_AVX2_ROW(s, r, c0, c1)        \
  "vbroadcastss " #s "*24+" #r              \
  "*4(%[a]), %%ymm14\n\t"                   \
  "vmulps %%ymm12, %%ymm14, %%ymm15\n\t"    \
  "vaddps %%ymm15, %%ymm" #c0 ", %%ymm" #c0 \
  "\n\t"                                    \
  "vmulps %%ymm13, %%ymm14, %%ymm14\n\t"    \
  "vaddps %%ymm14, %%ymm" #c1 ", %%ymm" #c1 "\n\t"
#define MICRO_AVX2_STEP(s)                                             \
  "vmovaps " #s                                                        \
  "*64(%[b]), %%ymm12\n\t"                                             \
  "vmovaps " #s "*64+32(%[b]), %%ymm13\n\t" MICRO_AVX2_ROW(s, 0, 0, 1) \
      MICRO_AVX2_ROW(s, 1, 2, 3) MICRO_AVX2_ROW(s, 2, 4, 5)            \
          MICRO_AVX2_ROW(s, 3, 6, 7) MICRO_AVX2_ROW(s, 4, 8, 9)        \
              MICRO_AVX2_ROW(s, 5, 10, 11)
#define MICRO_AVX2_C(load)                                              \
  "movq 0(%[c]), %[p]\n\t" load(0, 0)                                   \
      load(32, 1) "movq 8(%[c]), %[p]\n\t" load(0, 2)                   \
          load(32, 3) "movq 16(%[c]), %[p]\n\t" load(0, 4)              \
              load(32, 5) "movq 24(%[c]), %[p]\n\t" load(0, 6)          \
                  load(32, 7) "movq 32(%[c]), %[p]\n\t" load(0, 8)      \
                      load(32, 9) "movq 40(%[c]), %[p]\n\t" load(0, 10) \
                          load(32, 11)
#define MICRO_AVX2_LOAD(off, r) "vmovups " #off "(%[p]), %%ymm" #r "\n\t"
#define MICRO_AVX2_STORE(off, r) "vmovups %%ymm" #r ", " #off "(%[p])\n\t"

struct avx2_vectors {
  using vec = __m256;
  static constexpr int32_t lanes = 8;
  static constexpr int32_t mr = 6;
  static constexpr bool packs_strips = false;
  // A strips hold one float per value, broadcast as it is read.
  static constexpr int32_t a_width = 1;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    *to = *from;
  }
  static MICRO_INLINE vec packed_a(const float* p) {
    return _mm256_broadcast_ss(p);
  }
  static MICRO_INLINE vec load(const float* p) { return _mm256_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm256_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm256_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm256_add_ps(x, y); }

  // The whole 6 x 16 tile, four k a loop iteration, scheduled by hand: the
  // twelve sums, the two B vectors, the broadcast A value and one product
  // take the sixteen registers, so nothing is spilled (a compiler-scheduled
  // version of the same loop was). The k past a multiple of four run one at
  // a time after it.
  static void full_tile(const float* a, const float* b, int32_t kc,
                        float* const* c) {
    int64_t quads = kc / 4;
    int64_t singles = kc % 4;
    float* p = nullptr;
    __asm__ volatile(MICRO_AVX2_C(MICRO_AVX2_LOAD)  //
                     "testq %[n], %[n]\n\t"
                     "jz 2f\n\t"
                     ".p2align 5\n"
                     "1:\n\t"  //
                     MICRO_AVX2_STEP(0) MICRO_AVX2_STEP(1) MICRO_AVX2_STEP(2)
                         MICRO_AVX2_STEP(3)  //
                     "addq $96, %[a]\n\t"
                     "addq $256, %[b]\n\t"
                     "decq %[n]\n\t"
                     "jnz 1b\n"
                     "2:\n\t"
                     "testq %[m], %[m]\n\t"
                     "jz 4f\n"
                     "3:\n\t"            //
                     MICRO_AVX2_STEP(0)  //
                     "addq $24, %[a]\n\t"
                     "addq $64, %[b]\n\t"
                     "decq %[m]\n\t"
                     "jnz 3b\n"
                     "4:\n\t"  //
                     MICRO_AVX2_C(MICRO_AVX2_STORE)
                     : [a] "+r"(a), [b] "+r"(b), [n] "+r"(quads),
                       [m] "+r"(singles), [p] "=&r"(p)
                     : [c] "r"(c)
                     : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
                       "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                       "xmm12", "xmm13", "xmm14", "xmm15");
  }
};

void run_avx2(const micro_job& job, const micro_plan& plan, void* workspace) {
  micro_path<avx2_vectors>::run(job, plan, workspace);
}

}  // namespace

// The path's row of the table (kernel_micro/micro_kernel.h).
extern const micro_path_entry micro_avx2_path = {micro_isa::avx2,
                                                 "avx2",
                                                 avx2_vectors::lanes,
                                                 avx2_vectors::mr,
                                                 2 * avx2_vectors::lanes,
                                                 avx2_vectors::a_width,
                                                 256,    // least chunk depth
                                                 512,    // piece depth
                                                 false,  // strip by strip
                                                 &cpu_runs_avx2,
                                                 &run_avx2};
