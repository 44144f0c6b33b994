// SPDX-License-Identifier: BSD-3-Clause
// The elements of A and B: the same seed and shape give the same bytes on
// every machine and for any thread count.
//
// The elements of A and then of B, row by row, are cut into runs of 65536;
// run k of matrix m (0 for A, 1 for B) comes from its own std::mt19937_64
// seeded through std::seed_seq{seed low 32 bits, seed high 32 bits, m, k}.
// Each 64-bit draw x becomes a value by integer arithmetic:
//   int:   ((x >> 32) * 17 >> 32) - 8, an integer in -8..8;
//   float: ((x >> 40) - 2^23) * 2^-23, uniform on [-1, 1) in steps of 2^-23.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills A (a_num elements) and B (b_num) on up to thread_num threads; the
// shares of threads that cannot be started are done on the calling thread.
void fill_int_operands(uint64_t seed, float* a, size_t a_num, float* b,
                       size_t b_num, unsigned thread_num);
// The same in float values, held in double for the double product.
void fill_float_operands(uint64_t seed, double* a, size_t a_num, double* b,
                         size_t b_num, unsigned thread_num);

// Elements [begin, end) of one matrix in int values (matrix 0 for A, 1 for
// B, of a_num and b_num elements as above: the runs restart at each
// matrix), into out[0 .. end - begin): the same bytes fill_int_operands
// gives them, for any range and thread count.
void fill_int_range(uint64_t seed, uint32_t matrix, uint64_t begin,
                    uint64_t end, float* out, unsigned thread_num);
