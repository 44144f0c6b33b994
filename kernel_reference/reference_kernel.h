// SPDX-License-Identifier: BSD-3-Clause
// The reference kernels: the plain loops of each arithmetic the programs
// promise bit for bit, as block kernels (worker/block_kernel.h). They are the
// oracle of every kernel test, runnable as programs like any other kernel,
// and the template a new kernel starts from: copy this folder, keep the
// policy, replace the loop.
//
// Both loops walk r (C rows), then j (C columns), then k (A columns) in
// ascending order, with r < C height, j < C width and k < A width, and store
// C(r, j) after every k: nothing is carried from one k to the next except
// the float in C. They are compiled without vectorisation and without
// contraction (kernel_reference/CMakeLists.txt), so every operation below is
// the one instruction it names.
//
// single: c = c + a * b in float. The product is rounded to single
// precision, then the sum: the arithmetic of vantor_sse and vantor_micro.
//
// split: c = float(double(c) + double(a) * double(b)). The product of two
// floats is exact in double; the sum is rounded to double, then to float:
// the arithmetic of vantor_split.
//
// Any alignment and any extents; an extent of 0 or less leaves C unchanged.
// Nothing outside the three blocks' width * height elements is read, only C
// is written; no state, no workspace, no preparation.
#pragma once

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"

void reference_single_block(const matrix_block* a, const matrix_block* b,
                            matrix_block* c);
void reference_split_block(const matrix_block* a, const matrix_block* b,
                           matrix_block* c);

using reference_single_kernel =
    stateless_block_kernel<&reference_single_block, 0>;
using reference_split_kernel =
    stateless_block_kernel<&reference_split_block, 0>;
