// SPDX-License-Identifier: BSD-3-Clause
#include "kernel_sse/sse_tile_kernel.h"

#include <immintrin.h>

#include <cstdint>

// Everything below is inlined into sse_tile_kernel: the kernel makes no call.
#define VANTOR_INLINE inline __attribute__((always_inline))

namespace {

// Floats per tile row and tile column.
constexpr int32_t tile = 4;

// The A tile (ti, tk), broadcast: value (r, q) holds A(4 ti + r, 4 tk + q)
// in every lane of the widest vector the build uses. Formed once per
// (ti, tk) and used by every tile step of it; with enough vector registers
// (AVX-512 hosts have 32) the compiler keeps all 16 in registers, otherwise
// it keeps them in a small aligned panel on the stack.
struct a_tile {
#ifdef __AVX__
  __m256 v[tile][tile];
  VANTOR_INLINE void set(int r, int q, const float* p) {
    v[r][q] = _mm256_broadcast_ss(p);
  }
  VANTOR_INLINE __m128 get4(int r, int q) const {
    return _mm256_castps256_ps128(v[r][q]);
  }
  VANTOR_INLINE __m256 get8(int r, int q) const { return v[r][q]; }
#else
  __m128 v[tile][tile];
  VANTOR_INLINE void set(int r, int q, const float* p) {
    v[r][q] = _mm_set1_ps(*p);
  }
  VANTOR_INLINE __m128 get4(int r, int q) const { return v[r][q]; }
#endif
  VANTOR_INLINE float scalar(int r, int q) const {
    return _mm_cvtss_f32(get4(r, q));
  }
};

// A B tile row held in a register from its load on: without this the
// compiler may fold the load into each of the multiplications that use it,
// loading the row four times instead of once. Emits no instruction.
template <class vec>
VANTOR_INLINE vec in_register(vec x) {
  asm("" : "+v"(x));
  return x;
}

// One tile row: four lanes. Aligned moves need rows on 16-byte boundaries.
template <bool aligned>
struct row4 {
  using vec = __m128;
  static constexpr int32_t tiles = 1;
  static VANTOR_INLINE vec load(const float* p) {
    return aligned ? _mm_load_ps(p) : _mm_loadu_ps(p);
  }
  static VANTOR_INLINE void store(float* p, vec v) {
    if (aligned) {
      _mm_store_ps(p, v);
    } else {
      _mm_storeu_ps(p, v);
    }
  }
  static VANTOR_INLINE vec a_value(const a_tile& a, int r, int q) {
    return a.get4(r, q);
  }
  // Separate instructions, each rounding to single precision: never fused.
  static VANTOR_INLINE vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static VANTOR_INLINE vec add(vec x, vec y) { return _mm_add_ps(x, y); }
};

#ifdef __AVX__
// The same rows of two neighbouring tiles in one eight-lane vector.
// row_pair_moves: how the 32 bytes move. aligned32: one aligned 256-bit move
// (rows on 32-byte boundaries); aligned16: the two tiles' aligned 128-bit
// moves (rows on 16-byte boundaries only); unaligned: one unaligned move.
enum class row_pair_moves { aligned32, aligned16, unaligned };

template <row_pair_moves moves>
struct row8 {
  using vec = __m256;
  static constexpr int32_t tiles = 2;
  static VANTOR_INLINE vec load(const float* p) {
    switch (moves) {
      case row_pair_moves::aligned32:
        return _mm256_load_ps(p);
      case row_pair_moves::aligned16:
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(p)),
                                    _mm_load_ps(p + tile), 1);
      case row_pair_moves::unaligned:
        break;
    }
    return _mm256_loadu_ps(p);
  }
  static VANTOR_INLINE void store(float* p, vec v) {
    switch (moves) {
      case row_pair_moves::aligned32:
        _mm256_store_ps(p, v);
        return;
      case row_pair_moves::aligned16:
        _mm_store_ps(p, _mm256_castps256_ps128(v));
        _mm_store_ps(p + tile, _mm256_extractf128_ps(v, 1));
        return;
      case row_pair_moves::unaligned:
        break;
    }
    _mm256_storeu_ps(p, v);
  }
  static VANTOR_INLINE vec a_value(const a_tile& a, int r, int q) {
    return a.get8(r, q);
  }
  static VANTOR_INLINE vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
  static VANTOR_INLINE vec add(vec x, vec y) { return _mm256_add_ps(x, y); }
};
#endif

// The three blocks, with their row strides.
struct block_view {
  const float* a;
  int32_t a_stride;
  const float* b;
  int32_t b_stride;
  float* c;
  int32_t c_stride;
};

// Tile steps (ti, tk, tj) .. (ti, tk, tj + G * V::tiles - 1), whose C tiles
// are rows [i, i + R) and columns from j, and whose depth tile is B rows
// [k, k + Q). R and Q are 4 except in the last tile row and depth tile of a
// block whose extents are not multiples of 4.
//
// Each tile step loads its C tile rows and its B tile rows once, forms all
// new values, then stores its C tile rows. A new value is
// (((old + P_0) + P_1) + P_2) + P_3 with P_q = A(r, q) * B(q, c), each
// product and each sum rounded to single precision: lane by lane, exactly
// the order of the scalar loop over ascending k. Neighbouring tile steps
// share each broadcast A value, and their loads and stores are issued
// together.
template <class V, int G, int R, int Q>
VANTOR_INLINE void tile_steps(const a_tile& a, const block_view& v, int32_t i,
                              int32_t k, int32_t j) {
  using vec = typename V::vec;
  constexpr int32_t span = tile * V::tiles;
  vec sum[R][G];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
      sum[r][g] = V::load(v.c + (i + r) * v.c_stride + j + g * span);
  }
#pragma GCC unroll 4
  for (int q = 0; q < Q; ++q) {
    vec b_q[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
      b_q[g] = in_register(V::load(v.b + (k + q) * v.b_stride + j + g * span));
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const vec a_rq = V::a_value(a, r, q);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g)
        sum[r][g] = V::add(sum[r][g], V::mul(a_rq, b_q[g]));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
      V::store(v.c + (i + r) * v.c_stride + j + g * span, sum[r][g]);
  }
}

// The last cols mod 4 columns of the C tile rows [i, i + R), depth rows
// [k, k + Q): a partial tile step in scalar code, same order of addition.
template <int R, int Q>
VANTOR_INLINE void scalar_columns(const a_tile& a, const block_view& v,
                                  int32_t i, int32_t k, int32_t j_begin,
                                  int32_t j_end) {
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float* c_row = v.c + (i + r) * v.c_stride;
    for (int32_t j = j_begin; j < j_end; ++j) {
      float sum = c_row[j];
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        const float product = a.scalar(r, q) * v.b[(k + q) * v.b_stride + j];
        sum = sum + product;
      }
      c_row[j] = sum;
    }
  }
}

// The column ranges of one block row of tiles, set once per call: whole
// tiles up to tile_end, scalar columns from there to cols.
struct columns {
  int32_t tile_end;
  int32_t cols;
};

#ifdef __AVX__
// All tile steps (ti, tk, *) with B and C rows moved as `moves` says: four
// tiles at a time in two eight-lane vectors per row, then two, then one in
// four lanes, then the scalar columns.
template <row_pair_moves moves, bool aligned>
struct row_moves {
  template <int R, int Q>
  static VANTOR_INLINE void tile_row(const a_tile& a, const block_view& v,
                                     int32_t i, int32_t k, const columns& cs) {
    using wide = row8<moves>;
    int32_t j = 0;
    for (; j + 4 * tile <= cs.tile_end; j += 4 * tile)
      tile_steps<wide, 2, R, Q>(a, v, i, k, j);
    if (j + 2 * tile <= cs.tile_end) {
      tile_steps<wide, 1, R, Q>(a, v, i, k, j);
      j += 2 * tile;
    }
    if (j < cs.tile_end) tile_steps<row4<aligned>, 1, R, Q>(a, v, i, k, j);
    scalar_columns<R, Q>(a, v, i, k, cs.tile_end, cs.cols);
  }
};
#else
// All tile steps (ti, tk, *), one tile at a time, then the scalar columns.
// Two tiles per step (each broadcast A value serving eight columns) measure
// about 10 % slower here: with sixteen registers the eight sums and eight B
// rows of two tiles do not fit beside the A values.
template <bool aligned>
struct row_moves {
  template <int R, int Q>
  static VANTOR_INLINE void tile_row(const a_tile& a, const block_view& v,
                                     int32_t i, int32_t k, const columns& cs) {
    for (int32_t j = 0; j < cs.tile_end; j += tile)
      tile_steps<row4<aligned>, 1, R, Q>(a, v, i, k, j);
    scalar_columns<R, Q>(a, v, i, k, cs.tile_end, cs.cols);
  }
};
#endif

// One (ti, tk): the A tile read once and broadcast, then every tile step
// (ti, tk, tj) in ascending tj. `Moves` names how B and C rows move.
template <class Moves>
struct tile_row_of {
  template <int R, int Q>
  static VANTOR_INLINE void run(const block_view& v, int32_t i, int32_t k,
                                const columns& cs) {
    a_tile a;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q)
        a.set(r, q, v.a + (i + r) * v.a_stride + k + q);
    }
    Moves::template tile_row<R, Q>(a, v, i, k, cs);
  }
};

// Tile row (R rows from i) and depth tile (Q rows of B from k), the extents
// known at run time; whole tiles take the first branch.
template <class M, int R>
VANTOR_INLINE void with_depth(int32_t q_num, const block_view& v, int32_t i,
                              int32_t k, const columns& cs) {
  switch (q_num) {
    case 4:
      M::template run<R, 4>(v, i, k, cs);
      return;
    case 3:
      M::template run<R, 3>(v, i, k, cs);
      return;
    case 2:
      M::template run<R, 2>(v, i, k, cs);
      return;
    default:
      M::template run<R, 1>(v, i, k, cs);
      return;
  }
}

template <class M>
VANTOR_INLINE void with_rows(int32_t r_num, int32_t q_num, const block_view& v,
                             int32_t i, int32_t k, const columns& cs) {
  switch (r_num) {
    case 4:
      with_depth<M, 4>(q_num, v, i, k, cs);
      return;
    case 3:
      with_depth<M, 3>(q_num, v, i, k, cs);
      return;
    case 2:
      with_depth<M, 2>(q_num, v, i, k, cs);
      return;
    default:
      with_depth<M, 1>(q_num, v, i, k, cs);
      return;
  }
}

// The tile loop nest: ti, then tk, then tj, each ascending. The A tile
// (ti, tk) is read once, broadcast into the panel, and serves every tj.
template <class M>
VANTOR_INLINE void tile_loops(const block_view& v, int32_t rows, int32_t depth,
                              const columns& cs) {
  for (int32_t i = 0; i < rows; i += tile) {
    const int32_t r_num = rows - i < tile ? rows - i : tile;
    for (int32_t k = 0; k < depth; k += tile) {
      const int32_t q_num = depth - k < tile ? depth - k : tile;
      with_rows<M>(r_num, q_num, v, i, k, cs);
    }
  }
}

bool on_boundary(const void* p, uintptr_t bytes) {
  return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) == 0;
}

}  // namespace

void sse_tile_kernel(const matrix_block* a, const matrix_block* b,
                     matrix_block* c) {
  const int32_t rows = a->height;
  const int32_t depth = a->width;
  const int32_t cols = b->width;
  if (rows <= 0 || cols <= 0 || depth <= 0) return;
  const block_view v{a->data, a->width, b->data, b->width, c->data, c->width};
  const columns cs{cols - cols % tile, cols};
  // Tile rows of B and C are 16-byte aligned when both blocks start on a
  // 16-byte boundary and their widths are multiples of 4.
  const bool aligned16 = v.b_stride % 4 == 0 && v.c_stride % 4 == 0 &&
                         on_boundary(v.b, 16) && on_boundary(v.c, 16);
#ifdef __AVX__
  const bool aligned32 = v.b_stride % 8 == 0 && v.c_stride % 8 == 0 &&
                         on_boundary(v.b, 32) && on_boundary(v.c, 32);
  if (aligned32) {
    tile_loops<tile_row_of<row_moves<row_pair_moves::aligned32, true>>>(
        v, rows, depth, cs);
  } else if (aligned16) {
    tile_loops<tile_row_of<row_moves<row_pair_moves::aligned16, true>>>(
        v, rows, depth, cs);
  } else {
    tile_loops<tile_row_of<row_moves<row_pair_moves::unaligned, false>>>(
        v, rows, depth, cs);
  }
#else
  if (aligned16) {
    tile_loops<tile_row_of<row_moves<true>>>(v, rows, depth, cs);
  } else {
    tile_loops<tile_row_of<row_moves<false>>>(v, rows, depth, cs);
  }
#endif
}
