// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel's choice of path, and its SSE2 path (6 x 8 blocks of C in
// twelve 4-lane registers), compiled for baseline x86-64.
#include "kernel_micro/micro_kernel.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"
#include "platform/cpu.h"

namespace {

struct sse2_vectors {
  using vec = __m128;
  static constexpr int32_t lanes = 4;
  // A strips hold each value already in four lanes: the kernel loads it
  // instead of shuffling it (SSE2 has no broadcast load).
  static constexpr int32_t a_width = 4;
  static constexpr bool packs_a = true;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    _mm_store_ps(to, _mm_set1_ps(*from));
  }
  static MICRO_INLINE vec packed_a(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec load(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm_add_ps(x, y); }
};

micro_isa chosen_isa = micro_isa::sse2;
char refusal[160];

}  // namespace

void micro_multiply_sse2(const matrix_block* a, const matrix_block* b,
                         matrix_block* c, void* workspace) {
  micro_path<sse2_vectors>::multiply(a, b, c, workspace);
}

const char* micro_isa_name(micro_isa isa) {
  return isa == micro_isa::avx2 ? "avx2" : "sse2";
}

bool micro_isa_supported(micro_isa isa) {
  return isa == micro_isa::sse2 || cpu_runs_avx2();
}

size_t micro_workspace_bytes(int32_t edge) {
  if (edge < 1) return 0;
  // The widest panel (16 floats) and the deepest chunk any path packs.
  const size_t rows =
      edge < micro_depth_chunk ? size_t(edge) : size_t(micro_depth_chunk);
  const size_t columns = (size_t(edge) + 15) / 16 * 16;
  // Then one strip of A, six rows with each value in four lanes (sse2).
  const size_t strip = 6 * 4;
  return rows * (columns + strip) * sizeof(float);
}

void micro_multiply_on(micro_isa isa, const matrix_block* a,
                       const matrix_block* b, matrix_block* c,
                       void* workspace) {
  if (isa == micro_isa::avx2) {
    micro_multiply_avx2(a, b, c, workspace);
  } else {
    micro_multiply_sse2(a, b, c, workspace);
  }
}

const char* micro_kernel::prepare() {
  const char* forced = std::getenv("VANTOR_ISA");
  if (forced == nullptr || forced[0] == '\0') {
    chosen_isa = cpu_runs_avx2() ? micro_isa::avx2 : micro_isa::sse2;
    return nullptr;
  }
  for (micro_isa isa : {micro_isa::sse2, micro_isa::avx2}) {
    if (std::strcmp(forced, micro_isa_name(isa)) != 0) continue;
    if (!micro_isa_supported(isa)) {
      std::snprintf(refusal, sizeof refusal,
                    "VANTOR_ISA is %s, which this processor or its operating "
                    "system does not support",
                    micro_isa_name(isa));
      return refusal;
    }
    chosen_isa = isa;
    return nullptr;
  }
  std::snprintf(refusal, sizeof refusal,
                "VANTOR_ISA is '%.40s'; it must be sse2 or avx2", forced);
  return refusal;
}

micro_isa micro_kernel::chosen() { return chosen_isa; }

void micro_kernel::multiply(const matrix_block* a, const matrix_block* b,
                            matrix_block* c, void* workspace) {
  micro_multiply_on(chosen_isa, a, b, c, workspace);
}
