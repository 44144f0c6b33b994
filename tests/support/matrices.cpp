// SPDX-License-Identifier: BSD-3-Clause
#include "support/matrices.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "driver/driver.h"
#include "kernel_reference/reference_kernel.h"
#include "platform/memory.h"
#include "support/matrix_files.h"

namespace {

// Advances the caller's state in place and returns the new value. Zero maps to itself, so a zero
// state would repeat forever; the constants the callers add keep seed 0 away from it.
uint32_t next(uint32_t* state) {
  // xorshift32: fixed output on every platform.
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

}  // namespace

dense integer_matrix(int32_t rows, int32_t cols, uint32_t seed) {
  dense m(rows, cols);
  uint32_t s = seed * 2654435761u + 1;
  // The remainder is 0 to 16 and becomes an int before 8 is taken off, so that the unsigned value
  // cannot wrap: elements run from -8 to 8.
  for (float& x : m.v) x = float(int(next(&s) % 17) - 8);
  return m;
}

dense rounding_matrix(int32_t rows, int32_t cols, uint32_t seed) {
  dense m(rows, cols);
  uint32_t s = seed * 2654435761u + 7;
  for (float& x : m.v) {
    // Only the top 24 bits are kept, as many as a float holds exactly, so the conversion does not
    // round up to 1.
    float unit = float(next(&s) >> 8) / float(1u << 24);  // [0, 1)
    int e = int(next(&s) % 9) - 4;
    // From [-1, 1) scaled by 2^-4 to 2^4; the factor 1.1f, itself inexact, fills the low bits so
    // that products round.
    x = std::ldexp(unit * 2.0f - 1.0f, e) * 1.1f;
  }
  return m;
}

// The second half of the depth nearly cancels the first: A repeats its columns negated, B its rows
// slightly enlarged. With inner 40, k = 20 pairs with k = 0; with inner 41 the last index has no
// partner and gets a fresh element.
operand_pair cancelling_operands(int32_t rows, int32_t inner, int32_t cols,
                                 uint32_t seed) {
  uint32_t s = seed * 2654435761u + 3;
  // (1 + m / 4096) * 2^e with a random sign: 13 significant bits, so that a
  // product of two holds up to 26 and rounds in float.
  auto element = [&](int scale) {
    const float mantissa = 1.0f + float(next(&s) % 4096) / 4096.0f;
    const float sign = next(&s) % 2 == 0 ? 1.0f : -1.0f;
    return sign * std::ldexp(mantissa, scale + int(next(&s) % 9));
  };
  std::vector<int> row_scale(rows), col_scale(cols);
  // Scales of 5 to 35 plus the element's own 0 to 8 keep magnitudes below 2^44, so products stay
  // below 2^88 and cannot overflow a float.
  for (int& e : row_scale) e = 5 + int(next(&s) % 31);
  for (int& e : col_scale) e = 5 + int(next(&s) % 31);
  operand_pair p{dense(rows, inner), dense(inner, cols)};
  const int32_t half = inner / 2;
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t k = 0; k < inner; ++k)
      p.a.at(i, k) = k >= half && k - half < half ? -p.a.at(i, k - half)
                                                  : element(row_scale[i]);
  // Depth is the outer loop because row k reads row k - half, which must already be filled.
  for (int32_t k = 0; k < inner; ++k)
    for (int32_t j = 0; j < cols; ++j) {
      if (k >= half && k - half < half) {
        // The same element of B one unit of its 13th bit larger: the exact
        // sum of the depth is small against its partial sums.
        const float x = p.b.at(k - half, j);
        // frexp gives a fraction in [0.5, 1), so the leading bit is worth 2^(e-1) and the 13th
        // 2^(e-13). For x = 1.5, e is 1 and the step is 2^-12, or 1/4096; copysign makes it point
        // away from zero.
        int e = 0;
        std::frexp(x, &e);
        p.b.at(k, j) = x + std::copysign(std::ldexp(1.0f, e - 13), x);
      } else {
        p.b.at(k, j) = element(col_scale[j]);
      }
    }
  return p;
}

// Goes through the file format's bytes and the parser rather than filling blocks directly. The
// caller frees the result with free_block_matrix.
block_matrix* to_blocked(const dense& m, int32_t E, size_t alignment) {
  std::vector<unsigned char> b = matrix_bytes(m);
  byte_source source = memory_source(b.data(), b.size());
  block_matrix* out = nullptr;
  std::string message;
  if (parse_block_matrix(&source, E, alignment, &out, &message) !=
      store_status::ok)
    throw std::runtime_error(message);
  return out;
}

dense to_dense(const block_matrix* m) {
  dense d(m->height, m->width);
  for (int32_t r = 0; r < m->height; ++r) {
    for (int32_t c = 0; c < m->width; ++c) {
      // Locate the block by walking extents, independent of E.
      int32_t bi = 0, row = r;
      // With block heights 4, 4 and 2, r = 9 leaves 5, then 1: block row 2, row 1 inside it.
      while (row >= m->blocks[bi * m->block_col_num].height)
        row -= m->blocks[bi++ * m->block_col_num].height;
      int32_t bj = 0, col = c;
      while (col >= m->blocks[bi * m->block_col_num + bj].width)
        col -= m->blocks[bi * m->block_col_num + bj++].width;
      const matrix_block& blk = m->blocks[bi * m->block_col_num + bj];
      // The stride is the block's own width, which may be smaller at the right edge.
      d.at(r, c) = blk.data[row * blk.width + col];
    }
  }
  return d;
}

namespace {

// A, B and C as one block each, the reference kernel `block_product` run on
// them: C + A x B.
void reference_into(block_kernel_fn block_product, const dense& a,
                    const dense& b, dense* c) {
  // Width comes before height in a block. The blocks point straight at the dense storage, so the
  // kernel writes its result into c without a copy.
  matrix_block ab{a.cols, a.rows, const_cast<float*>(a.v.data())};
  matrix_block bb{b.cols, b.rows, const_cast<float*>(b.v.data())};
  matrix_block cb{c->cols, c->rows, c->v.data()};
  block_product(&ab, &bb, &cb);
}

}  // namespace

dense reference_split(const dense& a, const dense& b) {
  dense c(a.rows, b.cols);
  reference_into(&reference_split_block, a, b, &c);
  return c;
}

dense reference_single(const dense& a, const dense& b) {
  dense c(a.rows, b.cols);
  reference_into(&reference_single_block, a, b, &c);
  return c;
}

// Adds to what c already holds; c must have a's rows and b's columns.
void add_single_reference(const dense& a, const dense& b, dense* c) {
  reference_into(&reference_single_block, a, b, c);
}

// Compares bit patterns, so 0.0 and -0.0 differ while identical NaNs match. The text in why is
// written only on a mismatch.
bool same_bits(const dense& expected, const dense& actual, std::string* why) {
  if (expected.rows != actual.rows || expected.cols != actual.cols) {
    *why = "shape " + std::to_string(actual.rows) + "x" +
           std::to_string(actual.cols) + ", expected " +
           std::to_string(expected.rows) + "x" + std::to_string(expected.cols);
    return false;
  }
  // Equal shapes, checked above, let one index serve both vectors.
  for (size_t i = 0; i < expected.v.size(); ++i) {
    if (float_bits(expected.v[i]) != float_bits(actual.v[i])) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "element (%zu, %zu): expected %.9g (0x%08x), got %.9g "
                    "(0x%08x)",
                    i / expected.cols, i % expected.cols, expected.v[i],
                    float_bits(expected.v[i]), actual.v[i],
                    float_bits(actual.v[i]));
      *why = text;
      return false;
    }
  }
  return true;
}

product_inputs integer_inputs(int32_t rows, int32_t inner, int32_t cols) {
  product_inputs in{
      integer_matrix(rows, inner, 1), integer_matrix(inner, cols, 2), {}};
  in.c = reference_split(in.a, in.b);
  return in;
}

// Sums block by block, since the order of additions can change the rounding of the double. Each
// difference is taken in float and only then widened.
double blocked_abs_diff(const dense& c, const dense& r, int32_t E) {
  double sum = 0.0;
  // The 64-bit products keep the bounds from overflowing when E is near the int32_t limit.
  for (int32_t bi = 0; bi * int64_t{E} < c.rows; ++bi)
    for (int32_t bj = 0; bj * int64_t{E} < c.cols; ++bj)
      for (int32_t i = bi * E; i < c.rows && i < (bi + 1) * int64_t{E}; ++i)
        for (int32_t j = bj * E; j < c.cols && j < (bj + 1) * int64_t{E}; ++j)
          sum += double(std::fabs(c.at(i, j) - r.at(i, j)));
  return sum;
}

dense blocked_product(const dense& a, const dense& b, int32_t E,
                      int32_t threads, const kernel_binding& kernel) {
  if (const char* reason = kernel.prepare())
    throw std::runtime_error(std::string(kernel.name) + ": " + reason);
  const size_t alignment = kernel.block_alignment;
  benchmark_run run{};
  run.program = "test";
  run.thread_num = threads;
  run.each_block_width = E;
  // These vectors own the arrays that run only points to, so they must outlive the workers and not
  // be resized.
  std::vector<mul_task> tasks(threads);
  std::vector<thread_handle> handles(threads);
  run.tasks = tasks.data();
  run.handles = handles.data();
  run.a = to_blocked(a, E, alignment);
  run.b = to_blocked(b, E, alignment);
  std::string message;
  if (new_zero_block_matrix(b.cols, a.rows, E, alignment, &run.c, &message) !=
      store_status::ok)
    throw std::runtime_error(message);
  for (int32_t i = 0; i < threads; ++i)
    tasks[i] = mul_task{run.a, run.b, run.c, i, threads, 0, 1};
  // Stops at the first failure; a kernel without ready_share needs no shared product state.
  const bool ready =
      !allocate_workspaces(kernel.workspace_bytes(largest_block_edge(&run)),
                           &run)
           .failed() &&
      (kernel.ready_share == nullptr ||
       !hold_product_share(kernel.ready_share, &run).failed());
  double ms = 0;
  const bool ran = ready && !run_workers(kernel.worker, &run, &ms).failed();
  if (run.share != nullptr) release_product_share(run.share);
  delete run.share;
  // The result is copied out before its blocks are freed, and a failed run is reported only after
  // the cleanup.
  dense c = to_dense(run.c);
  for (const mul_task& task : tasks) release_storage(task.workspace);
  free_block_matrix(run.a);
  free_block_matrix(run.b);
  free_block_matrix(run.c);
  if (!ran) throw std::runtime_error("workspaces or workers failed");
  return c;
}

dense filled(int32_t rows, int32_t cols, float value) {
  dense m(rows, cols);
  for (float& x : m.v) x = value;
  return m;
}

// For example, 2x3x4 stands for a 2x3 matrix times a 3x4 one.
std::string shape_name(int32_t rows, int32_t depth, int32_t cols) {
  return std::to_string(rows) + "x" + std::to_string(depth) + "x" +
         std::to_string(cols);
}
