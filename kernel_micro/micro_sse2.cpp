// SPDX-License-Identifier: BSD-3-Clause
// The SSE2 path of the micro kernel: 6 x 8 tiles of C in twelve 4-lane
// registers, compiled for baseline x86-64 (every x86-64 processor runs it).
#include <emmintrin.h>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"

namespace {

struct sse2_vectors {
  using vec = __m128;
  static constexpr int32_t lanes = 4;
  static constexpr int32_t mr = 6;
  static constexpr bool packs_strips = false;
  // A strips hold each value already in four lanes: the kernel loads it
  // instead of shuffling it (SSE2 has no broadcast load).
  static constexpr int32_t a_width = 4;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    _mm_store_ps(to, _mm_set1_ps(*from));
  }
  static MICRO_INLINE vec packed_a(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec load(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm_add_ps(x, y); }
  static void full_tile(const float* a, const float* b, int32_t kc,
                        float* const* c);
};

// The whole 6 x 8 tile in registers, as on the AVX2 path: sums of row r in
// xmm(2r) and xmm(2r+1), the two B vectors of one k in xmm12 and xmm13, the
// A value (already in four lanes) in xmm14 and a copy of it in xmm15. One k:
// for each row, the A value times each B vector added to the row's sums, in
// the operand order of the other tiles (mul(a, b), add(sum, product)); four
// k a loop iteration, then the rest one at a time. (Spreading one float over
// the lanes with a shuffle instead takes the multiply and add pipes.)
#define MICRO_SSE2_ROW(s, r, c0, c1) \
  "movaps " #s "*96+" #r             \
  "*16(%[a]), %%xmm14\n\t"           \
  "movaps %%xmm14, %%xmm15\n\t"      \
  "mulps %%xmm12, %%xmm15\n\t"       \
  "addps %%xmm15, %%xmm" #c0         \
  "\n\t"                             \
  "mulps %%xmm13, %%xmm14\n\t"       \
  "addps %%xmm14, %%xmm" #c1 "\n\t"
#define MICRO_SSE2_STEP(s)                                            \
  "movaps " #s                                                        \
  "*32(%[b]), %%xmm12\n\t"                                            \
  "movaps " #s "*32+16(%[b]), %%xmm13\n\t" MICRO_SSE2_ROW(s, 0, 0, 1) \
      MICRO_SSE2_ROW(s, 1, 2, 3) MICRO_SSE2_ROW(s, 2, 4, 5)           \
          MICRO_SSE2_ROW(s, 3, 6, 7) MICRO_SSE2_ROW(s, 4, 8, 9)       \
              MICRO_SSE2_ROW(s, 5, 10, 11)
#define MICRO_SSE2_C(move)                                              \
  "movq 0(%[c]), %[p]\n\t" move(0, 0)                                   \
      move(16, 1) "movq 8(%[c]), %[p]\n\t" move(0, 2)                   \
          move(16, 3) "movq 16(%[c]), %[p]\n\t" move(0, 4)              \
              move(16, 5) "movq 24(%[c]), %[p]\n\t" move(0, 6)          \
                  move(16, 7) "movq 32(%[c]), %[p]\n\t" move(0, 8)      \
                      move(16, 9) "movq 40(%[c]), %[p]\n\t" move(0, 10) \
                          move(16, 11)
#define MICRO_SSE2_LOAD(off, r) "movups " #off "(%[p]), %%xmm" #r "\n\t"
#define MICRO_SSE2_STORE(off, r) "movups %%xmm" #r ", " #off "(%[p])\n\t"

void sse2_vectors::full_tile(const float* a, const float* b, int32_t kc,
                             float* const* c) {
  int64_t quads = kc / 4;
  int64_t singles = kc % 4;
  float* p = nullptr;
  __asm__ volatile(MICRO_SSE2_C(MICRO_SSE2_LOAD)  //
                   "testq %[n], %[n]\n\t"
                   "jz 2f\n\t"
                   ".p2align 5\n"
                   "1:\n\t"  //
                   MICRO_SSE2_STEP(0) MICRO_SSE2_STEP(1) MICRO_SSE2_STEP(2)
                       MICRO_SSE2_STEP(3)  //
                   "addq $384, %[a]\n\t"
                   "addq $128, %[b]\n\t"
                   "decq %[n]\n\t"
                   "jnz 1b\n"
                   "2:\n\t"
                   "testq %[m], %[m]\n\t"
                   "jz 4f\n"
                   "3:\n\t"            //
                   MICRO_SSE2_STEP(0)  //
                   "addq $96, %[a]\n\t"
                   "addq $32, %[b]\n\t"
                   "decq %[m]\n\t"
                   "jnz 3b\n"
                   "4:\n\t"  //
                   MICRO_SSE2_C(MICRO_SSE2_STORE)
                   : [a] "+r"(a), [b] "+r"(b), [n] "+r"(quads),
                     [m] "+r"(singles), [p] "=&r"(p)
                   : [c] "r"(c)
                   : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
                     "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "xmm13", "xmm14", "xmm15");
}

void run_sse2(const micro_job& job, const micro_plan& plan, void* workspace) {
  micro_path<sse2_vectors>::run(job, plan, workspace);
}

bool runs_sse2() { return true; }

}  // namespace

// The path's row of the table (kernel_micro/micro_kernel.h).
extern const micro_path_entry micro_sse2_path = {micro_isa::sse2,
                                                 "sse2",
                                                 sse2_vectors::lanes,
                                                 sse2_vectors::mr,
                                                 2 * sse2_vectors::lanes,
                                                 sse2_vectors::a_width,
                                                 256,    // least chunk depth
                                                 512,    // piece depth
                                                 false,  // strip by strip
                                                 &runs_sse2,
                                                 &run_sse2};
