// SPDX-License-Identifier: BSD-3-Clause
// The product digest: with VANTOR_DIGEST=1, every program that prints the
// report prints one more line after it,
//
//   Digest: <16 hexadecimal digits>
//
// a digest of C's bits that does not depend on the order C was computed or
// visited in: the sum, modulo 2^64, over every element of C of
// element_digest(row, col, bits), row and col the element's place in the
// whole matrix and bits its IEEE-754 single-precision bits. Two programs of
// the same arithmetic print the same digest for the same C, whatever their
// threads, block width, grid or ranks (vantor_mpi adds its ranks' parts);
// one changed bit of one element changes it. Without the variable (or with
// any other value) nothing changes, byte for byte.
#pragma once

#include <cstdint>
#include <string>

#include "matrix/block_matrix.h"

// Whether VANTOR_DIGEST is "1".
bool digest_asked();

// One element's part: a 64-bit mix of its place and its bits.
uint64_t element_digest(int32_t row, int32_t col, uint32_t bits);

// The part of the elements of `m`, whose element (0, 0) sits at
// (first_row, first_col) of the whole matrix.
uint64_t matrix_digest(const block_matrix* m, int32_t first_row,
                       int32_t first_col);

// The line, with its line feed.
std::string digest_line(uint64_t digest);
