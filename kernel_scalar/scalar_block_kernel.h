// SPDX-License-Identifier: BSD-3-Clause
// The block kernel of vantor_split.
//
// For r, then j, then k ascending (r < C height, j < C width, k < A width),
// one step: C(r, j) = float(double(C(r, j)) + double(A(r, k)) * double(B(k,
// j))), stored at once. The product of two floats is exact in double; the sum
// is rounded to double and then to float, so each element is rounded to single
// precision once per k. No running sum is carried in double from one k to the
// next. Reads A width and data, B width and data, C width, height and data;
// needs no alignment beyond a float's. Writes only C's elements.
#pragma once

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"

void scalar_block_kernel(const matrix_block* a, const matrix_block* b,
                         matrix_block* c);

// The kernel policy of vantor_split (worker/block_kernel.h): plainly
// allocated blocks, no workspace.
using scalar_kernel = stateless_block_kernel<&scalar_block_kernel, 0>;
