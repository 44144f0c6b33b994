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
// How. A tile row of C is one vector whose lanes are four columns; a tile
// step adds bcast(A(r, q)) * b_q for q = 0..3 in ascending q, which rounds
// every product and every sum of each lane exactly as the scalar loop does.
// A register block of up to 6 rows by 2 vectors of C stays in registers over
// the whole depth and is loaded and stored once; every depth step loads the B
// vectors once for all its rows and broadcasts each A value once for all its
// columns. Where a broadcast costs a shuffle (SSE2 without AVX), the A values
// of a block row are broadcast once into a small panel on the stack, shared by
// all column strips. Built with AVX (the host-tuned build), the same steps
// run on eight lanes at a time: the results are the same bits either way.
//
// Fields read: A width, height and data; B and C width and data. Each block
// uses its own width as row stride. The caller guarantees that the blocks fit
// together (C height == A height, A width == B height, C width == B width).
//
// Alignment and edges. Any extents work. B and C rows are moved with aligned
// vector loads and stores when both blocks' widths are multiples of the
// vector's lanes and their data start on a vector boundary (every block of
// vantor_sse starts on a 32-byte boundary, so a width that is a multiple of 4
// gives aligned 16-byte rows), with unaligned vector moves otherwise. Rows
// beyond the last whole register block are finished by smaller register
// blocks, and the last width mod 4 columns by scalar code in the same order of
// addition. Nothing outside the three blocks' width * height elements is read,
// and only C's elements are written. No state, no allocation, no lock: calls
// on different C blocks may run at the same time.
#pragma once

#include "matrix/block_matrix.h"

void sse_tile_kernel(const matrix_block* a, const matrix_block* b,
                     matrix_block* c);
