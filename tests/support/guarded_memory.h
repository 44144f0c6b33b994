// SPDX-License-Identifier: BSD-3-Clause
// Guarded memory of the kernel tests: block storage placed against pages
// that may not be accessed, so that any read or write outside a block faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"
#include "support/matrices.h"

// Floats laid out so that the first or the last byte touches a page that may
// not be accessed at all: any read or write outside faults.
class guarded_floats {
 public:
  enum placement { at_start, at_end };
  guarded_floats(size_t count, placement where);
  ~guarded_floats();
  guarded_floats(const guarded_floats&) = delete;
  guarded_floats& operator=(const guarded_floats&) = delete;
  float* data() const { return data_; }

 private:
  size_t page_ = 0, size_ = 0;
  char* base_ = nullptr;
  float* data_ = nullptr;
};

// A copy of `m` as a block in guarded storage, `offset` floats past the
// placement (at the end: the block's last element touches the page after).
struct guarded_block {
  guarded_floats floats;
  matrix_block block;
  guarded_block(const dense& m, guarded_floats::placement where,
                int32_t offset = 0);
  dense values() const;
};
