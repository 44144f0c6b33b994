// SPDX-License-Identifier: BSD-3-Clause
#include "support/guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

// Reserves a range with no access, then opens only its middle pages, leaving a faulting page at
// each end. Blocks are copied in against one of these and read back through the same pointer; only
// the chosen side is flush with its guard.
guarded_floats::guarded_floats(size_t count, placement where) {
  page_ = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = count * sizeof(float);
  const size_t data_pages = (bytes + page_ - 1) / page_ + 1;
  size_ = (data_pages + 2) * page_;
  void* m = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<char*>(m);
  if (mprotect(base_ + page_, data_pages * page_, PROT_READ | PROT_WRITE) != 0)
    throw std::runtime_error("mprotect failed");
  // With 4096-byte pages, 100 floats take 400 bytes and data_pages is 2, so at_end starts at 12288
  // - 400 = 11888.
  char* begin = where == at_start ? base_ + page_
                                  : base_ + (data_pages + 1) * page_ - bytes;
  data_ = reinterpret_cast<float*>(begin);
}

guarded_floats::~guarded_floats() { munmap(base_, size_); }

// The storage is declared before block, so it exists when block takes its pointer.
guarded_block::guarded_block(const dense& m, guarded_floats::placement where,
                             int32_t offset)
    : floats(m.v.size() + offset, where),
      block{m.cols, m.rows, floats.data() + offset} {
  std::copy(m.v.begin(), m.v.end(), block.data);
}

dense guarded_block::values() const {
  dense m(block.height, block.width);
  std::copy(block.data, block.data + m.v.size(), m.v.begin());
  return m;
}
