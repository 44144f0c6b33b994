// SPDX-License-Identifier: BSD-3-Clause
// The register-blocked loops of the micro kernel, written once over a vector
// type and compiled in each path's own translation unit. Everything here has
// internal linkage, so the AVX2 unit's copies never stand in for the baseline
// unit's. Internal to kernel_micro.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel_micro/micro_kernel.h"
#include "matrix/block_matrix.h"

#define MICRO_INLINE inline __attribute__((always_inline))

namespace {

// V: the vector type and its operations. lanes floats per vector; load needs
// an address on a lanes * 4 byte boundary, loadu and storeu any address;
// mul and add are separate instructions, each rounding to single precision.
// packed_a reads an A value broadcast into every lane: from A itself, or
// with V::packs_a from a strip where pack_a_value put it in a_width floats.
template <class V>
struct micro_path {
  using vec = typename V::vec;
  static constexpr int32_t lanes = V::lanes;
  static constexpr int32_t mr = 6;          // rows of C in registers
  static constexpr int32_t nr = 2 * lanes;  // columns of C in registers

  // Rows [0, M) and all nr columns of the C block at c (row stride cs): held
  // in 2 M vectors from the first k of the chunk to the last. For each k in
  // ascending order every row r adds A(r, k) * (panel row k): one product
  // and one sum per element, each rounded, the order of the plain loop.
  template <int M>
  static MICRO_INLINE void block(const float* a, ptrdiff_t as, const float* bp,
                                 int32_t kc, float* c, ptrdiff_t cs) {
    vec s0[M], s1[M];
#pragma GCC unroll 6
    for (int r = 0; r < M; ++r) {
      s0[r] = V::loadu(c + r * cs);
      s1[r] = V::loadu(c + r * cs + lanes);
    }
#pragma GCC unroll 2
    for (int32_t k = 0; k < kc; ++k) {
      const vec b0 = V::load(bp);
      const vec b1 = V::load(bp + lanes);
      bp += nr;
#pragma GCC unroll 6
      for (int r = 0; r < M; ++r) {
        const vec x = V::packs_a ? V::packed_a(a + r * V::a_width)
                                 : V::packed_a(a + r * as);
        s0[r] = V::add(s0[r], V::mul(x, b0));
        s1[r] = V::add(s1[r], V::mul(x, b1));
      }
      a += V::packs_a ? mr * V::a_width : 1;
    }
#pragma GCC unroll 6
    for (int r = 0; r < M; ++r) {
      V::storeu(c + r * cs, s0[r]);
      V::storeu(c + r * cs + lanes, s1[r]);
    }
  }

  // M rows and n < nr columns: the same block on a copy of C in a buffer,
  // the n columns copied back. The buffer's other lanes are never stored.
  template <int M>
  static MICRO_INLINE void edge_block(const float* a, ptrdiff_t as,
                                      const float* bp, int32_t kc, float* c,
                                      ptrdiff_t cs, int32_t n) {
    alignas(64) float buffer[M * nr] = {};
    for (int r = 0; r < M; ++r)
      std::memcpy(buffer + r * nr, c + r * cs, sizeof(float) * n);
    block<M>(a, as, bp, kc, buffer, nr);
    for (int r = 0; r < M; ++r)
      std::memcpy(c + r * cs, buffer + r * nr, sizeof(float) * n);
  }

  template <int M>
  static MICRO_INLINE void strip_of(const float* a, ptrdiff_t as,
                                    const float* bp, int32_t kc, float* c,
                                    ptrdiff_t cs, int32_t n) {
    if (n == nr) {
      block<M>(a, as, bp, kc, c, cs);
    } else {
      edge_block<M>(a, as, bp, kc, c, cs, n);
    }
  }

  // A strip of m <= mr rows against one panel.
  static void strip(int32_t m, const float* a, ptrdiff_t as, const float* bp,
                    int32_t kc, float* c, ptrdiff_t cs, int32_t n) {
    switch (m) {
      case 6:
        strip_of<6>(a, as, bp, kc, c, cs, n);
        return;
      case 5:
        strip_of<5>(a, as, bp, kc, c, cs, n);
        return;
      case 4:
        strip_of<4>(a, as, bp, kc, c, cs, n);
        return;
      case 3:
        strip_of<3>(a, as, bp, kc, c, cs, n);
        return;
      case 2:
        strip_of<2>(a, as, bp, kc, c, cs, n);
        return;
      default:
        strip_of<1>(a, as, bp, kc, c, cs, n);
        return;
    }
  }

  // B rows [0, kc) of a block of `cols` columns (row stride cols) as panels:
  // panel p holds, for each row k, columns [p nr, p nr + nr), +0.0 past cols,
  // at packed + (p kc + k) nr.
  static void pack_b(const float* b, ptrdiff_t cols, int32_t kc,
                     float* packed) {
    const int32_t whole = static_cast<int32_t>(cols / nr);
    const int32_t rest = static_cast<int32_t>(cols % nr);
    const ptrdiff_t panel_size = ptrdiff_t{kc} * nr;
    for (int32_t k = 0; k < kc; ++k) {
      const float* row = b + k * cols;
      float* out = packed + ptrdiff_t{k} * nr;
      for (int32_t p = 0; p < whole; ++p) {
        std::memcpy(out, row, sizeof(float) * nr);
        row += nr;
        out += panel_size;
      }
      if (rest > 0) {
        std::memcpy(out, row, sizeof(float) * rest);
        std::memset(out + rest, 0, sizeof(float) * (nr - rest));
      }
    }
  }

  // A rows [0, m) and depth [0, kc) (row stride as) as one strip: value
  // (r, k) at packed + (k mr + r) a_width. Rows m..mr-1 are not written and
  // never read.
  static void pack_a(const float* a, ptrdiff_t as, int32_t m, int32_t kc,
                     float* packed) {
    for (int32_t k = 0; k < kc; ++k) {
      for (int32_t r = 0; r < m; ++r)
        V::pack_a_value(packed + (ptrdiff_t{k} * mr + r) * V::a_width,
                        a + r * as + k);
    }
  }

  // Workspace: the B panels of one depth chunk, then (V::packs_a) one A
  // strip. Chunks ascending. Without V::packs_a, panels outside and strips
  // inside, A read where it lies: the panel stays in the first-level cache
  // while the strips stream past it. With V::packs_a, strips outside and
  // panels inside: the packed strip stays there instead.
  static void multiply(const matrix_block* a_block, const matrix_block* b_block,
                       matrix_block* c_block, void* workspace) {
    const int32_t rows = a_block->height;
    const int32_t depth = a_block->width;
    const int32_t cols = b_block->width;
    if (rows <= 0 || depth <= 0 || cols <= 0) return;
    const ptrdiff_t as = depth, cs = cols;
    const int32_t panels =
        static_cast<int32_t>((ptrdiff_t{cols} + nr - 1) / nr);
    const int32_t kc_max =
        depth < micro_depth_chunk ? depth : micro_depth_chunk;
    float* packed_b = static_cast<float*>(workspace);
    float* packed_a = packed_b + ptrdiff_t{panels} * nr * kc_max;
    for (int32_t k0 = 0; k0 < depth; k0 += micro_depth_chunk) {
      const int32_t kc =
          depth - k0 < micro_depth_chunk ? depth - k0 : micro_depth_chunk;
      pack_b(b_block->data + k0 * cs, cs, kc, packed_b);
      if constexpr (!V::packs_a) {
        for (int32_t p = 0; p < panels; ++p) {
          const ptrdiff_t j = ptrdiff_t{p} * nr;
          const int32_t n = cols - j < nr ? static_cast<int32_t>(cols - j) : nr;
          for (int32_t i = 0; i < rows; i += mr) {
            const int32_t m = rows - i < mr ? rows - i : mr;
            strip(m, a_block->data + i * as + k0, as, packed_b + j * kc, kc,
                  c_block->data + i * cs + j, cs, n);
          }
        }
      } else {
        for (int32_t i = 0; i < rows; i += mr) {
          const int32_t m = rows - i < mr ? rows - i : mr;
          pack_a(a_block->data + i * as + k0, as, m, kc, packed_a);
          for (int32_t p = 0; p < panels; ++p) {
            const ptrdiff_t j = ptrdiff_t{p} * nr;
            const int32_t n =
                cols - j < nr ? static_cast<int32_t>(cols - j) : nr;
            strip(m, packed_a, 0, packed_b + j * kc, kc,
                  c_block->data + i * cs + j, cs, n);
          }
        }
      }
    }
  }
};

}  // namespace
