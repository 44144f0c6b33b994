// SPDX-License-Identifier: BSD-3-Clause
// The block kernel: the one operation every program's kernel performs, and
// the one policy by which a kernel is bound to the schedule and the driver.
//
// Operation. multiply(a, b, c, workspace) adds the product of the A block
// and the B block into the C block. With h = A height, d = A width and
// w = B width, element C(r, j), r < h, j < w, receives A(r, k) * B(k, j) for
// every k < d; each kernel fixes its own order and precision, and states
// them in its header. An extent of 0 or less leaves C unchanged.
//
// What is read and written. Each block is addressed with its own width as
// row stride: element (r, j) of a block is data[r * width + j]. Read: the
// three blocks' width, height and data. Written: C's height * width elements
// and the workspace, nothing else; nothing outside the three blocks'
// width * height elements and the workspace is read.
//
// What the caller guarantees. A height == C height, B width == C width and
// A width == B height; no extent exceeds each_block_width. Every block's
// data starts on a `block_alignment`-byte boundary (a float's alignment when
// it is 0), whatever its extents. The workspace is the calling worker's own,
// workspace_bytes(edge) bytes for blocks no wider or higher than `edge`, on a
// 64-byte boundary, holding whatever the previous call left (nullptr when
// workspace_bytes gives 0).
//
// What the kernel guarantees. The call never fails and keeps no state
// between calls: the bits of C depend only on A, B and C's old values, never
// on the workspace's contents, on the block width, on alignment beyond the
// guaranteed, or on which worker calls. Calls on different C blocks with
// different workspaces run at the same time on different threads.
//
// The policy. A kernel is a type with these static members:
//
//   static constexpr size_t block_alignment;
//       Bytes every block's storage starts on (0: no more than a float's).
//   static const char* prepare();
//       Called once before anything is loaded. nullptr when the kernel is
//       ready; otherwise a one-line reason the run cannot go on (the program
//       prints it and ends with exit_bad_arguments), e.g. an instruction set
//       asked for in VANTOR_ISA that this processor lacks.
//   static size_t workspace_bytes(int32_t edge);
//       Per-worker scratch for blocks of edge at most `edge`; 0 for none.
//   static void multiply(const matrix_block* a, const matrix_block* b,
//                        matrix_block* c, void* workspace);
//       The block product above.
//
// A kernel that is a plain function of the three blocks (block_kernel_fn),
// with no preparation and no workspace, takes its policy from
// stateless_block_kernel<function, alignment>. The template a new kernel
// starts from is kernel_reference/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "matrix/block_matrix.h"

// A block product that needs neither preparation nor workspace.
using block_kernel_fn = void (*)(const matrix_block* a, const matrix_block* b,
                                 matrix_block* c);

// The policy of a block_kernel_fn whose blocks start on `alignment` bytes.
template <block_kernel_fn block_product, size_t alignment>
struct stateless_block_kernel {
  static constexpr size_t block_alignment = alignment;
  static const char* prepare() { return nullptr; }
  static size_t workspace_bytes(int32_t /*edge*/) { return 0; }
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void* /*workspace*/) {
    block_product(a, b, c);
  }
};

// Whether `alignment` can be a policy's block_alignment: 0, or a power of
// two that is a multiple of a float's alignment and at most a page.
constexpr bool valid_block_alignment(size_t alignment) {
  return alignment == 0 ||
         ((alignment & (alignment - 1)) == 0 &&
          alignment % alignof(float) == 0 && alignment <= 4096);
}

// Compile-time check that `kernel` fills in the policy; used by every
// binding of a kernel to the schedule.
template <class kernel>
constexpr bool check_block_kernel() {
  static_assert(
      std::is_same<decltype(kernel::block_alignment), const size_t>::value,
      "a kernel policy has `static constexpr size_t block_alignment`");
  static_assert(valid_block_alignment(kernel::block_alignment),
                "block_alignment is 0 or a power of two of at least 4");
  static_assert(
      std::is_same<decltype(&kernel::prepare), const char* (*)()>::value,
      "a kernel policy has `static const char* prepare()`");
  static_assert(std::is_same<decltype(&kernel::workspace_bytes),
                             size_t (*)(int32_t)>::value,
                "a kernel policy has `static size_t workspace_bytes(int32_t)`");
  static_assert(std::is_same<decltype(&kernel::multiply),
                             void (*)(const matrix_block*, const matrix_block*,
                                      matrix_block*, void*)>::value,
                "a kernel policy has `static void multiply(const "
                "matrix_block*, const matrix_block*, matrix_block*, void*)`");
  return true;
}
