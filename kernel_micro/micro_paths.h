// SPDX-License-Identifier: BSD-3-Clause
// The two paths of the micro kernel, each in its own translation unit with
// its own instruction-set flags. Internal to kernel_micro.
#pragma once

#include "matrix/block_matrix.h"

void micro_multiply_sse2(const matrix_block* a, const matrix_block* b,
                         matrix_block* c, void* workspace);
void micro_multiply_avx2(const matrix_block* a, const matrix_block* b,
                         matrix_block* c, void* workspace);
