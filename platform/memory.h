// SPDX-License-Identifier: BSD-3-Clause
// Heap storage with an optional alignment.
#pragma once

#include <cstddef>

// Returns null or a pointer to at least `bytes` bytes (which can be zero),
// whose address is a multiple of `alignment`. An alignment of 0 asks for the
// default alignment of a plain allocation; any other must be a power of two.
// Release with release_storage.
void* allocate_storage(size_t bytes, size_t alignment);

void release_storage(void* storage);
