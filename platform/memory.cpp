// SPDX-License-Identifier: BSD-3-Clause
#include "platform/memory.h"

#include <cstdlib>

// Aligned and plain requests both get storage that free can release.
void* allocate_storage(size_t bytes, size_t alignment) {
  if (bytes == 0) bytes = 1;
  if (alignment == 0) return std::malloc(bytes);
  // posix_memalign rejects alignments below pointer size; with 8-byte pointers, 4 becomes 8.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* storage = nullptr;
  if (posix_memalign(&storage, alignment, bytes) != 0) return nullptr;
  return storage;
}

void release_storage(void* storage) { std::free(storage); }
