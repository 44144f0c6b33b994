// SPDX-License-Identifier: BSD-3-Clause
// The block kernel of vantor_micro: C += A x B with an mr x nr block of C
// held in vector registers across a whole depth chunk, on the widest
// instruction set this processor and its operating system support.
//
// Operation. With h = A height, d = A width and w = B width, every element
// C(r, j), r < h, j < w, gets the products A(r, k) * B(k, j) added to it for
// k = 0, 1, ..., d - 1 in that order, each product rounded to single
// precision and each sum rounded to single precision: bit for bit what the
// plain loop `c = c + a * b` over ascending k computes in float, and what
// vantor_sse's tile kernel computes. Multiplies and adds are separate
// instructions (never fused), subnormals are neither flushed nor read as
// zero, NaN and infinity propagate. An extent of 0 or less leaves C
// unchanged.
//
// How. The rows of B are taken in depth chunks of `micro_depth_chunk`, in
// ascending order. Each chunk of B is first copied into the worker's
// workspace as panels nr columns wide (the columns past w filled with +0.0,
// never stored), so that the kernel reads B with aligned loads, one panel
// row after the other. Then for every panel and every strip of mr rows of C,
// the mr x nr block of C is loaded into registers, and for each k of the
// chunk in ascending order each A value of the strip is broadcast,
// multiplied by the panel row and added to its row of the block; the block
// is stored after the last k of the chunk. Holding a sum in a register from
// one k to the next rounds exactly as storing and reloading it, so each
// element still sees c = c + a * b for ascending k. Edges: a strip of fewer
// than mr rows runs the same code with fewer rows; a panel narrower than nr
// works on a copy of the C block in a small buffer on the stack, and only
// the w columns are copied back. Nothing outside the three blocks' width *
// height elements is read, and only C's elements are written. No state, no
// allocation, no lock: calls with different workspaces and C blocks may run
// at the same time.
//
// Paths. avx2: mr 6, nr 16 (two 8-lane vectors per row, twelve
// accumulators), compiled for AVX2 without FMA; A values are broadcast
// straight from the A block; panels outside, strips inside, so that the
// panel stays in the first-level cache. sse2: mr 6, nr 8 (two 4-lane vectors
// per row); SSE2 has no broadcast load, so each strip of A is first written
// to the workspace with every value in four lanes, and read back with plain
// loads; strips outside, panels inside. Both give the same bits.
//
// Fields read: A width, height and data; B and C width and data. Each block
// uses its own width as row stride. The caller guarantees that the blocks fit
// together (C height == A height, A width == B height, C width == B width).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"

// Depth rows of B packed and run through the registers at a time.
constexpr int32_t micro_depth_chunk = 256;

enum class micro_isa { sse2, avx2 };

// "sse2" or "avx2".
const char* micro_isa_name(micro_isa isa);

// Whether this processor and its operating system run the path: SSE2 always
// (x86-64), AVX2 when the CPU probe says so (platform/cpu.h).
bool micro_isa_supported(micro_isa isa);

// Bytes of workspace one call needs for blocks of edge at most `edge` on any
// path (0 when edge < 1): one depth chunk of B panels, then one A strip,
// 4 * min(edge, chunk) * (ceil(edge / 16) * 16 + 24).
size_t micro_workspace_bytes(int32_t edge);

// One block product on the given path, which must be supported. `workspace`:
// 64-byte aligned, at least micro_workspace_bytes(edge of the blocks) bytes,
// used by this call only.
void micro_multiply_on(micro_isa isa, const matrix_block* a,
                       const matrix_block* b, matrix_block* c, void* workspace);

// The kernel policy of vantor_micro and vantor_mpi (worker/block_kernel.h):
// blocks on 64-byte boundaries (whole cache lines; the kernel itself needs no
// more than a float's alignment), a workspace per worker.
struct micro_kernel {
  static constexpr size_t block_alignment = 64;
  // Chooses the path once, before any timed work: VANTOR_ISA (sse2 or avx2)
  // when set, otherwise avx2 where supported, else sse2. Returns nullptr, or
  // a one-line reason when VANTOR_ISA names an unknown path or one this
  // processor lacks.
  static const char* prepare();
  // The path prepare() chose (sse2 before any call).
  static micro_isa chosen();
  static size_t workspace_bytes(int32_t edge) {
    return micro_workspace_bytes(edge);
  }
  // C block += A block x B block on the chosen path; `workspace` is this
  // worker's own, as micro_multiply_on asks.
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void* workspace);
};
