// SPDX-License-Identifier: BSD-3-Clause
// One input of the loader's fuzz target: byte 0 chooses the block width and
// the alignment of block storage, the remaining bytes are a .matrix file. The
// libFuzzer target and the corpus replay test both run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Parses the input through parse_block_matrix on a memory source and checks
// what the file's bytes determine:
//  - the parse succeeds exactly when the bytes hold a matrix (empty, or a
//    non-negative header whose elements are all present) and E >= 1;
//  - a loaded matrix has the header's sizes, the block grid and extents of
//    edge E, aligned storage, and every element's bits equal the file's;
//  - the same bytes under another E give the same elements;
//  - sum_abs_diff of the matrix with itself is 0.0, or NaN exactly when an
//    element is NaN or infinite; against a zero matrix it is the sum of the
//    absolute values in block order;
//  - a failure leaves no matrix and says why;
//  - in a sanitizer build, the bytes the parse holds at its peak stay within
//    a small multiple of the input's size.
// Returns false with *failure saying what did not hold.
bool check_loader_input(const uint8_t* data, size_t size, std::string* failure);

// The block width and alignment that byte 0 selects.
struct loader_choice {
  int32_t each_block_width;
  size_t alignment;
};
loader_choice choose_loader(uint8_t first);
