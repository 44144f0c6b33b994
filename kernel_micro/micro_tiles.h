// SPDX-License-Identifier: BSD-3-Clause
// The loop nest of the micro kernel, written once over a vector type and
// compiled in each path's own translation unit. Everything here has internal
// linkage, so the AVX2 unit's copies never stand in for the baseline unit's.
// Internal to kernel_micro.
//
// One region (micro_job) of C is run as
//
//   for each row group (plan.group_blocks block rows), ascending:
//     for each depth chunk (whole K blocks, or pieces of a wide one),
//     ascending:
//       pack the group's rows of A over the chunk into strips of mr rows by k
//       for each block column U of the region, ascending:
//         pack the chunk of B(., U) into panels nr columns wide by k
//         for each run of plan.strip_block strips:
//           for each panel:  for each strip of the run:
//             load the mr x nr tile of C, add a * b for every k of the chunk
//             in ascending order, store it
//
// A strip may take rows of two block rows (the rows of a group are numbered
// straight through), so only the last strip of a group has fewer than mr
// rows. Within one element of C the chunks come in ascending order and the
// k of a chunk in ascending order: c = c + a * b for ascending k, one
// rounding per multiply and per add, the bits of the plain loop. Holding a
// sum in a register from one k to the next rounds exactly as storing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel_micro/micro_kernel.h"
#include "kernel_micro/micro_paths.h"
#include "matrix/block_matrix.h"

#define MICRO_INLINE inline __attribute__((always_inline))

namespace {

// V: the vector type and its operations. lanes floats per vector; load needs
// an address on a lanes * 4 byte boundary, loadu and storeu any address;
// mul and add are separate instructions, each rounding to single precision,
// mul(a value, b row) and add(sum, product) in that operand order. A strips
// hold each value in a_width floats (pack_a_value writes one, packed_a reads
// it back broadcast into every lane). V::mr rows of C in registers;
// V::full_tile runs a whole mr x nr tile. When V::packs_strips, V::pack_a_strip
// (src, count, out) packs the first k of a whole strip's rows src[0..mr) (a
// multiple of its choice, at most count) as pack_a_value would and returns
// how many it packed.
template <class V>
struct micro_path {
  using vec = typename V::vec;
  static constexpr int32_t lanes = V::lanes;
  static constexpr int32_t mr = V::mr;      // rows of C in registers
  static constexpr int32_t nr = 2 * lanes;  // columns of C in registers
  static constexpr int32_t aw = V::a_width;

  // Rows [0, M) of a tile: row r at c[r], all nr columns, across kc steps
  // of the strip `a` (mr values of aw floats per k) and the panel `b` (nr
  // floats per k).
  template <int M>
  static MICRO_INLINE void tile_rows(const float* a, const float* b, int32_t kc,
                                     float* const* c) {
    vec s0[M], s1[M];
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) {
      s0[r] = V::loadu(c[r]);
      s1[r] = V::loadu(c[r] + lanes);
    }
    for (int32_t k = 0; k < kc; ++k) {
      const vec b0 = V::load(b);
      const vec b1 = V::load(b + lanes);
      b += nr;
#pragma GCC unroll 16
      for (int r = 0; r < M; ++r) {
        const vec x = V::packed_a(a + r * aw);
        s0[r] = V::add(s0[r], V::mul(x, b0));
        s1[r] = V::add(s1[r], V::mul(x, b1));
      }
      a += mr * aw;
    }
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) {
      V::storeu(c[r], s0[r]);
      V::storeu(c[r] + lanes, s1[r]);
    }
  }

  // Rows [0, m) of a tile, m from 1 to mr: the whole tile by hand, the
  // shorter ones from tile_rows.
  template <int M>
  static MICRO_INLINE void tile_part_from(int32_t m, const float* a,
                                          const float* b, int32_t kc,
                                          float* const* c) {
    if constexpr (M <= 1) {
      tile_rows<1>(a, b, kc, c);
    } else {
      if (m == M) {
        tile_rows<M>(a, b, kc, c);
        return;
      }
      tile_part_from<M - 1>(m, a, b, kc, c);
    }
  }

  static void tile_part(int32_t m, const float* a, const float* b, int32_t kc,
                        float* const* c) {
    if (m == mr) {
      V::full_tile(a, b, kc, c);
      return;
    }
    tile_part_from<mr - 1>(m, a, b, kc, c);
  }

  // A tile of m rows and n columns (n < nr: through the edge buffer, whose
  // lanes past n are never stored to C).
  static MICRO_INLINE void tile(int32_t m, int32_t n, const float* a,
                                const float* b, int32_t kc, float* const* c,
                                float* edge) {
    if (n == nr) {
      tile_part(m, a, b, kc, c);
      return;
    }
    float* rows[mr] = {};
    for (int32_t r = 0; r < m; ++r) {
      rows[r] = edge + r * nr;
      std::memcpy(rows[r], c[r], sizeof(float) * n);
    }
    tile_part(m, a, b, kc, rows);
    for (int32_t r = 0; r < m; ++r)
      std::memcpy(c[r], rows[r], sizeof(float) * n);
  }

  // Every cache line of the m x n tile of C at rows[0..m) + j, for writing.
  static MICRO_INLINE void prefetch_tile(float* const* rows, int32_t m,
                                         int32_t j, int32_t n) {
    for (int32_t r = 0; r < m; ++r)
      for (int32_t x = 0; x < n; x += 16)
        __builtin_prefetch(rows[r] + j + x, 1, 3);
  }

  // Row `row` of the block matrix m (block edge e) from column `col` of
  // block column `block_col`.
  static MICRO_INLINE float* row_of(const block_matrix* m, int32_t e,
                                    int32_t row, int32_t block_col,
                                    int32_t col) {
    const matrix_block& block =
        m->blocks[(row / e) * m->block_col_num + block_col];
    return block.data + ptrdiff_t{row % e} * block.width + col;
  }

  // A rows [r0, r0 + rows) and depth [k0, k1) as strips: value (row i, k)
  // at packed + (i / mr) (k1 - k0) mr aw + ((k - k0) mr + i % mr) aw. The
  // rows past `rows` in the last strip are never written nor read.
  static void pack_a(const block_matrix* a, int32_t e, int32_t r0, int32_t rows,
                     int32_t k0, int32_t k1, float* packed) {
    const int32_t kc = k1 - k0;
    for (int32_t s = 0; s * mr < rows; ++s) {
      const int32_t m = rows - s * mr < mr ? rows - s * mr : mr;
      float* strip = packed + ptrdiff_t{s} * kc * mr * aw;
      for (int32_t k = k0; k < k1;) {
        const int32_t K = k / e;
        const int32_t end = (K + 1) * e < k1 ? (K + 1) * e : k1;
        const float* src[mr];
        for (int32_t r = 0; r < m; ++r)
          src[r] = row_of(a, e, r0 + s * mr + r, K, k - K * e);
        float* out = strip + ptrdiff_t{k - k0} * mr * aw;
        if (m == mr) {
          int32_t q0 = 0;
          if constexpr (V::packs_strips)
            q0 = V::pack_a_strip(src, end - k, out);
          for (int32_t q = q0; q < end - k; ++q) {
#pragma GCC unroll 16
            for (int32_t r = 0; r < mr; ++r)
              V::pack_a_value(out + (q * mr + r) * aw, src[r] + q);
          }
        } else {
          for (int32_t q = 0; q < end - k; ++q)
            for (int32_t r = 0; r < m; ++r)
              V::pack_a_value(out + (q * mr + r) * aw, src[r] + q);
        }
        k = end;
      }
    }
  }

  // B rows [k0, k1) of block column U (`cols` wide) as panels: panel p holds,
  // for each k, columns [p nr, p nr + nr), +0.0 past cols, at
  // packed + (p (k1 - k0) + k - k0) nr.
  static void pack_b(const block_matrix* b, int32_t e, int32_t U, int32_t cols,
                     int32_t k0, int32_t k1, float* packed) {
    const int32_t whole = cols / nr;
    const int32_t rest = cols % nr;
    const ptrdiff_t panel_size = ptrdiff_t{k1 - k0} * nr;
    for (int32_t k = k0; k < k1; ++k) {
      const float* row = row_of(b, e, k, U, 0);
      float* out = packed + ptrdiff_t{k - k0} * nr;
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

  static void run(const micro_job& job, const micro_plan& plan,
                  void* workspace) {
    const block_matrix* a = job.a;
    const block_matrix* b = job.b;
    block_matrix* c = job.c;
    const int32_t e = plan.edge;
    const int32_t depth = a->width;
    if (depth <= 0 || job.row_end <= job.row_begin ||
        job.col_end <= job.col_begin)
      return;
    const int32_t panels_max = (e + nr - 1) / nr;
    float* packed_b = static_cast<float*>(workspace);
    // The deepest chunk of this region: for a single block triple no deeper
    // than its depth, so that blocks smaller than the workspace's edge fit.
    const int32_t kc_max = plan.chunk_depth < depth ? plan.chunk_depth : depth;
    float* packed_a = packed_b + ptrdiff_t{kc_max} * panels_max * nr;
    // Set per group and chunk, after the A strips: one edge tile, then the
    // address of every row of the group in C's block column U.
    float* edge = nullptr;
    float** c_rows = nullptr;
    for (int32_t G = job.row_begin; G < job.row_end; G += plan.group_blocks) {
      const int32_t G_end = job.row_end - G < plan.group_blocks
                                ? job.row_end
                                : G + plan.group_blocks;
      const int32_t r0 = G * e;
      const int32_t r1 = int64_t{G_end} * e < a->height ? G_end * e : a->height;
      const int32_t rows = r1 - r0;
      if (rows <= 0) continue;
      const int32_t strips = (rows + mr - 1) / mr;
      // Runs of block columns whose C rows of the group fit this worker's
      // part of the last-level cache: those stay there from one chunk to
      // the next; A is packed again for each run.
      const int64_t group_c_bytes = int64_t{rows} * e * int64_t{sizeof(float)};
      int64_t run_blocks = int64_t(job.cache_bytes) / group_c_bytes;
      if (run_blocks < 1) run_blocks = 1;
      for (int32_t U0 = job.col_begin; U0 < job.col_end;) {
        const int32_t U0_end = job.col_end - U0 < run_blocks
                                   ? job.col_end
                                   : U0 + static_cast<int32_t>(run_blocks);
        for (int32_t k0 = 0, q = 0; k0 < depth; ++q) {
          const int32_t k1 = micro_chunk_end(plan, k0, depth);
          const int32_t kc = k1 - k0;
          pack_a(a, e, r0, rows, k0, k1, packed_a);
          edge = packed_a + ptrdiff_t{strips} * kc * mr * aw;
          c_rows = reinterpret_cast<float**>(edge + mr * nr);
          for (int32_t U = U0; U < U0_end; ++U) {
            const int32_t cols = b->blocks[U].width;
            const float* panels_b = packed_b;
            if (job.shared_b != nullptr) {
              panels_b = shared_piece(*job.shared_b, q, U, [&](float* piece) {
                pack_b(b, e, U, cols, k0, k1, piece);
              });
            } else {
              pack_b(b, e, U, cols, k0, k1, packed_b);
            }
            for (int32_t i = 0; i < rows; ++i)
              c_rows[i] = row_of(c, e, r0 + i, U, 0);
            const int32_t panels = (cols + nr - 1) / nr;
            for (int32_t s0 = 0; s0 < strips; s0 += plan.strip_block) {
              const int32_t s1 = strips - s0 < plan.strip_block
                                     ? strips
                                     : s0 + plan.strip_block;
              for (int32_t p = 0; p < panels; ++p) {
                const int32_t j = p * nr;
                const int32_t n = cols - j < nr ? cols - j : nr;
                const float* bp = panels_b + ptrdiff_t{p} * kc * nr;
                for (int32_t s = s0; s < s1; ++s) {
                  const int32_t i0 = s * mr;
                  const int32_t m = rows - i0 < mr ? rows - i0 : mr;
                  float* crow[mr];
                  for (int32_t r = 0; r < m; ++r) crow[r] = c_rows[i0 + r] + j;
                  // The next tile's C, while this one runs: the next strip
                  // against this panel, the run's first strip against the
                  // next panel, or the next run's first strip.
                  if (s + 1 < s1) {
                    const int32_t i1 = i0 + mr;
                    const int32_t m1 = rows - i1 < mr ? rows - i1 : mr;
                    prefetch_tile(c_rows + i1, m1, j, n);
                  } else if (p + 1 < panels) {
                    const int32_t i1 = s0 * mr;
                    const int32_t m1 = rows - i1 < mr ? rows - i1 : mr;
                    const int32_t j1 = j + nr;
                    prefetch_tile(c_rows + i1, m1, j1,
                                  cols - j1 < nr ? cols - j1 : nr);
                  } else if (s1 < strips) {
                    const int32_t i1 = s1 * mr;
                    const int32_t m1 = rows - i1 < mr ? rows - i1 : mr;
                    prefetch_tile(c_rows + i1, m1, 0, cols < nr ? cols : nr);
                  }
                  tile(m, n, packed_a + ptrdiff_t{s} * kc * mr * aw, bp, kc,
                       crow, edge);
                }
              }
            }
          }
          k0 = k1;
        }
        U0 = U0_end;
      }
    }
  }
};

}  // namespace
