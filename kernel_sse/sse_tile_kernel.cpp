#include "kernel_sse/sse_tile_kernel.h"

#include <immintrin.h>

#include <cstdint>

namespace {

// Four lanes: one tile row of four columns.
struct lanes4 {
  using vec = __m128;
  static constexpr int32_t lanes = 4;
  template <bool aligned>
  static vec load(const float* p) {
    return aligned ? _mm_load_ps(p) : _mm_loadu_ps(p);
  }
  template <bool aligned>
  static void store(float* p, vec v) {
    if (aligned) {
      _mm_store_ps(p, v);
    } else {
      _mm_storeu_ps(p, v);
    }
  }
#ifdef __AVX__
  static constexpr bool broadcast_is_load = true;
  static vec broadcast(const float* p) { return _mm_broadcast_ss(p); }
#else
  // A load and a shuffle: worth doing once per A value and block row when
  // several tile columns use it (see a_panel).
  static constexpr bool broadcast_is_load = false;
  static vec broadcast(const float* p) { return _mm_set1_ps(*p); }
#endif
  // Separate instructions, each rounding to single precision: never fused.
  static vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static vec add(vec x, vec y) { return _mm_add_ps(x, y); }
};

#ifdef __AVX__
// Eight lanes: the rows of two neighbouring tiles, the same steps on each
// lane.
struct lanes8 {
  using vec = __m256;
  static constexpr int32_t lanes = 8;
  template <bool aligned>
  static vec load(const float* p) {
    return aligned ? _mm256_load_ps(p) : _mm256_loadu_ps(p);
  }
  template <bool aligned>
  static void store(float* p, vec v) {
    if (aligned) {
      _mm256_store_ps(p, v);
    } else {
      _mm256_storeu_ps(p, v);
    }
  }
  static constexpr bool broadcast_is_load = true;
  static vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static vec mul(vec x, vec y) { return _mm256_mul_ps(x, y); }
  static vec add(vec x, vec y) { return _mm256_add_ps(x, y); }
};
#endif

// Register block shape: rows x vectors of C kept in registers over the depth.
// Sixteen vector registers hold 12 sums, the B vectors of one depth step, one
// broadcast A value and one product.
constexpr int rows_per_block = 6;
constexpr int vectors_per_block = 2;

// Depth steps of A broadcast ahead at a time (a_panel): at most
// rows_per_block * panel_depth vectors, 12 KiB, on the stack.
constexpr int32_t panel_depth = 128;

// The three blocks, with their row strides.
struct block_view {
  const float* a;
  int32_t a_stride;
  const float* b;
  int32_t b_stride;
  float* c;
  int32_t c_stride;
  int32_t depth;
};

// A(i + r, k0 + k) for a register block of R rows, broadcast when needed.
template <class V, int R>
struct a_rows {
  const float* row[R];
  a_rows(const block_view& v, int32_t i, int32_t k0) {
    for (int r = 0; r < R; ++r) row[r] = v.a + (i + r) * v.a_stride + k0;
  }
  typename V::vec get(int r, int32_t k) const {
    return V::broadcast(row[r] + k);
  }
};

// The same values broadcast beforehand into a panel, k-major: vector
// k * R + r holds A(i + r, k0 + k) in every lane.
template <class V, int R>
struct a_panel {
  const typename V::vec* panel;
  typename V::vec get(int r, int32_t k) const { return panel[k * R + r]; }
};

// C rows [i, i + R), columns [j, j + N * lanes), depth steps [k0, k0 +
// depth): load the sums, add A(r, k) * B(k, .) for k ascending, store the
// sums. Each lane of each sum sees exactly the scalar loop's sequence of
// rounded products and sums. The loops over r and n are unrolled completely
// and early, so that the sums live in registers rather than in memory.
template <class V, int R, int N, bool aligned, class A>
inline void register_block(const A& a, const block_view& v, int32_t i,
                           int32_t j, int32_t k0, int32_t depth) {
  using vec = typename V::vec;
  const int32_t b_stride = v.b_stride;
  float* c_row[R];
  vec sum[R][N];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    c_row[r] = v.c + (i + r) * v.c_stride + j;
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n)
      sum[r][n] = V::template load<aligned>(c_row[r] + n * V::lanes);
  }
  const float* b_row = v.b + k0 * b_stride + j;
  for (int32_t k = 0; k < depth; ++k) {
    vec b_k[N];
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n)
      b_k[n] = V::template load<aligned>(b_row + n * V::lanes);
    b_row += b_stride;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const vec a_rk = a.get(r, k);
#pragma GCC unroll 8
      for (int n = 0; n < N; ++n)
        sum[r][n] = V::add(sum[r][n], V::mul(a_rk, b_k[n]));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int n = 0; n < N; ++n)
      V::template store<aligned>(c_row[r] + n * V::lanes, sum[r][n]);
  }
}

// All column strips [j_begin, j_end) of the R rows from i, over depth steps
// [k0, k0 + depth): strips of N vectors, then one of fewer.
template <class V, int R, int N, bool aligned, class A>
void block_row(const A& a, const block_view& v, int32_t i, int32_t j_begin,
               int32_t j_end, int32_t k0, int32_t depth) {
  constexpr int32_t span = N * V::lanes;
  int32_t j = j_begin;
  for (; j + span <= j_end; j += span)
    register_block<V, R, N, aligned>(a, v, i, j, k0, depth);
  const int rest = int((j_end - j) / V::lanes);
  if constexpr (N > 1) {
    if (rest > 0) block_row<V, R, N - 1, aligned>(a, v, i, j, j_end, k0, depth);
  }
}

// The R rows from i over the columns [j_begin, j_end), a whole number of
// vectors. Where a broadcast costs a shuffle and several strips share it,
// each A value is broadcast once into a panel; otherwise straight from A.
template <class V, int R, bool aligned>
void row_group(const block_view& v, int32_t i, int32_t j_begin, int32_t j_end) {
  constexpr int N = vectors_per_block;
  if (V::broadcast_is_load || j_end - j_begin < 2 * N * V::lanes) {
    block_row<V, R, N, aligned>(a_rows<V, R>(v, i, 0), v, i, j_begin, j_end, 0,
                                v.depth);
    return;
  }
  alignas(32) typename V::vec panel[R * panel_depth];
  for (int32_t k0 = 0; k0 < v.depth; k0 += panel_depth) {
    const int32_t depth =
        v.depth - k0 < panel_depth ? v.depth - k0 : panel_depth;
    const a_rows<V, R> rows(v, i, k0);
    for (int32_t k = 0; k < depth; ++k) {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) panel[k * R + r] = rows.get(r, k);
    }
    block_row<V, R, N, aligned>(a_panel<V, R>{panel}, v, i, j_begin, j_end, k0,
                                depth);
  }
}

// The last `row_num` < R rows from i.
template <class V, int R, bool aligned>
void last_rows(const block_view& v, int32_t i, int row_num, int32_t j_begin,
               int32_t j_end) {
  if constexpr (R > 1) {
    if (row_num < R) {
      last_rows<V, R - 1, aligned>(v, i, row_num, j_begin, j_end);
      return;
    }
  }
  row_group<V, R, aligned>(v, i, j_begin, j_end);
}

// Columns [j_begin, j_end), a whole number of vectors, over all rows.
template <class V, bool aligned>
void vector_columns(const block_view& v, int32_t rows, int32_t j_begin,
                    int32_t j_end) {
  constexpr int R = rows_per_block;
  int32_t i = 0;
  for (; i + R <= rows; i += R) row_group<V, R, aligned>(v, i, j_begin, j_end);
  if (i < rows)
    last_rows<V, R - 1, aligned>(v, i, int(rows - i), j_begin, j_end);
}

// The last columns, narrower than a vector: the scalar loop itself.
void scalar_columns(const block_view& v, int32_t rows, int32_t j_begin,
                    int32_t j_end) {
  for (int32_t i = 0; i < rows; ++i) {
    const float* a_row = v.a + i * v.a_stride;
    float* c_row = v.c + i * v.c_stride;
    for (int32_t j = j_begin; j < j_end; ++j) {
      float sum = c_row[j];
      for (int32_t k = 0; k < v.depth; ++k) {
        const float product = a_row[k] * v.b[k * v.b_stride + j];
        sum = sum + product;
      }
      c_row[j] = sum;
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
  const int32_t cols = b->width;
  const block_view v{a->data, a->width, b->data, b->width,
                     c->data, c->width, a->width};
  if (rows <= 0 || cols <= 0 || v.depth <= 0) return;
  int32_t j = 0;
#ifdef __AVX__
  const int32_t wide_end = cols - cols % 8;
  if (wide_end > 0) {
    if (v.b_stride % 8 == 0 && v.c_stride % 8 == 0 && on_boundary(v.b, 32) &&
        on_boundary(v.c, 32)) {
      vector_columns<lanes8, true>(v, rows, 0, wide_end);
    } else {
      vector_columns<lanes8, false>(v, rows, 0, wide_end);
    }
    j = wide_end;
  }
#endif
  const int32_t narrow_end = cols - cols % 4;
  if (narrow_end > j) {
    if (v.b_stride % 4 == 0 && v.c_stride % 4 == 0 && on_boundary(v.b, 16) &&
        on_boundary(v.c, 16)) {
      vector_columns<lanes4, true>(v, rows, j, narrow_end);
    } else {
      vector_columns<lanes4, false>(v, rows, j, narrow_end);
    }
  }
  scalar_columns(v, rows, narrow_end, cols);
}
