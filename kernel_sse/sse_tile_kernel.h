// SPDX-License-Identifier: BSD-3-Clause
// The block kernel of vantor_sse: C += A x B on 4 x 4 tiles of 128-bit
// vectors, four single-precision lanes each.
//
// Operation. With h = A height, d = A width and w = B width, every element
// C(r, j), r < h, j < w, gets the products A(r, k) * B(k, j) added to it for
// k = 0, 1, ..., d - 1 in that order, each product rounded to single
// precision and each sum rounded to single precision: bit for bit what the
// plain loop `c = c + a * b` over ascending k computes in float. There is no
// fused multiply-add, subnormals are neither flushed nor read as zero, NaN
// and infinity propagate. An extent of 0 or less leaves C unchanged.
//
// How. The blocks are cut into 4 x 4 tiles and walked ti (tile rows of A),
// then tk (depth tiles), then tj (tile columns of B), each ascending. The A
// tile (ti, tk) is read once, its 16 values broadcast across lanes, and kept
// for every tj: in registers where the build has enough (AVX-512 hosts),
// otherwise in a small aligned panel on the stack. Each tile step
// (ti, tk, tj) loads its four B tile rows and its four C tile rows, forms all
// 16 new values, and only then stores the four C tile rows: no C value stays
// in a register from one depth tile to the next. A C tile row is one vector
// whose lanes are four columns; the step adds bcast(A(r, q)) * b_q for
// q = 0..3 in ascending q, which rounds every product and every sum of each
// lane exactly as the scalar loop does. The default (SSE2) build takes one
// tile step at a time; built with AVX (the host-tuned build) an eight-lane
// vector holds the rows of two neighbouring tiles and two of them per row
// cover four tile steps at once, each with its own loads and stores. The
// results are the same bits either way.
//
// Fields read: A width, height and data; B and C width and data. Each block
// uses its own width as row stride. The caller guarantees that the blocks fit
// together (C height == A height, A width == B height, C width == B width).
//
// Alignment and edges. Any extents work. B and C tile rows move with aligned
// 128-bit loads and stores when both blocks start on a 16-byte boundary and
// their widths are multiples of 4 (every block of vantor_sse starts on a
// 32-byte boundary), with unaligned ones otherwise; with AVX, a pair of rows
// on 32-byte boundaries (widths multiples of 8) moves as one aligned 256-bit
// access, a pair on 16-byte boundaries as the two tiles' aligned 128-bit
// accesses. The last height mod 4 rows form a partial tile row and the last
// depth mod 4 a partial depth tile, both in the same nest and on the vector
// path, the partial depth tile coming after all whole ones; the last
// width mod 4 columns of each tile step are finished by scalar code in the
// same order of addition. Nothing outside the three blocks' width * height
// elements is read, and only C's elements are written. No state, no
// allocation, no call, no lock: calls on different C blocks may run at the
// same time.
#pragma once

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"

void sse_tile_kernel(const matrix_block* a, const matrix_block* b,
                     matrix_block* c);

// The kernel policy of vantor_sse (worker/block_kernel.h): every block on a
// 32-byte boundary, so that tile rows of blocks whose widths are multiples of
// 4 (of 8) take the aligned 128-bit (256-bit) moves; no workspace.
using sse_kernel = stateless_block_kernel<&sse_tile_kernel, 32>;
