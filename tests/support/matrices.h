// SPDX-License-Identifier: BSD-3-Clause
// Matrices of the tests: dense row-major matrices, the deterministic values
// they are filled with, their blocked form through the real loader, the
// reference products, kernels bound as values and the comparison of two
// matrices bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/steps.h"
#include "matrix/block_matrix.h"
#include "platform/threads.h"
#include "worker/mul_task.h"

// A dense row-major matrix.
struct dense {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<float> v;
  dense() = default;
  dense(int32_t r, int32_t c) : rows(r), cols(c), v(size_t(r) * c, 0.0f) {}
  float& at(int32_t r, int32_t c) { return v[size_t(r) * cols + c]; }
  float at(int32_t r, int32_t c) const { return v[size_t(r) * cols + c]; }
};

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Deterministic values: small integers, or floats of mixed magnitude whose
// products and sums round.
dense integer_matrix(int32_t rows, int32_t cols, uint32_t seed);
dense rounding_matrix(int32_t rows, int32_t cols, uint32_t seed);

// A matrix of `rows` x `cols` elements, all `value`.
dense filled(int32_t rows, int32_t cols, float value);

// A and B whose exact products the two arithmetics round differently: every
// product of two elements is inexact in float, the second half of the depth
// cancels the first half to a few units of its last place, and the scale of
// C's elements runs from 2^10 to 2^70, so that the difference between the two
// arithmetics survives the one-decimal report and the order of the
// difference sum shows in it.
struct operand_pair {
  dense a, b;
};
operand_pair cancelling_operands(int32_t rows, int32_t inner, int32_t cols,
                                 uint32_t seed);

// A, B and their product in small integers, exact in every arithmetic.
struct product_inputs {
  dense a, b, c;
};
product_inputs integer_inputs(int32_t rows, int32_t inner, int32_t cols);

// Cuts a dense matrix into blocks through the real loader (memory source).
block_matrix* to_blocked(const dense& m, int32_t E, size_t alignment = 0);
dense to_dense(const block_matrix* m);

// The reference products (kernel_reference/) over whole matrices, each
// matrix one block: from +0.0, in vantor_split's arithmetic (the double
// multiply-add rounded to float every step) and in vantor_sse's (every
// product and sum rounded to float); and C + A x B in vantor_sse's, into *c.
dense reference_split(const dense& a, const dense& b);
dense reference_single(const dense& a, const dense& b);
void add_single_reference(const dense& a, const dense& b, dense* c);

// Index of the first element whose bits differ, or -1; with a message.
bool same_bits(const dense& expected, const dense& actual, std::string* why);

// "rows x depth x cols", for messages.
std::string shape_name(int32_t rows, int32_t depth, int32_t cols);

// Sum |c - r| in the order of the blocked store, for the expected report.
double blocked_abs_diff(const dense& c, const dense& r, int32_t E);

// A kernel policy (worker/block_kernel.h) as values, for tables of kernels.
struct kernel_binding {
  const char* name;
  thread_entry worker;  // mul_worker<kernel>
  size_t block_alignment;
  size_t (*workspace_bytes)(int32_t edge);
  const char* (*prepare)();
  share_ready ready_share;  // null: the workers share nothing
};
inline void PrintTo(const kernel_binding& k, std::ostream* out) {
  *out << k.name;
}
template <class kernel>
kernel_binding bind_kernel(const char* name) {
  static_assert(check_block_kernel<kernel>(), "");
  return kernel_binding{
      name,
      &mul_worker<kernel>,
      kernel::block_alignment,
      &kernel::workspace_bytes,
      &prepare_kernel_policy<kernel>,
      runs_regions<kernel>::value ? &ready_product_share<kernel> : nullptr};
}

// The product on `threads` workers through the driver's own timed window and
// workspaces, as benchmark_main runs `kernel`: prepared (a refusal throws),
// blocks on its alignment, a workspace per worker when it asks for one, the
// product's share held for the workers.
dense blocked_product(const dense& a, const dense& b, int32_t E,
                      int32_t threads, const kernel_binding& kernel);
