// SPDX-License-Identifier: BSD-3-Clause
// What a program that calls OpenBLAS needs so that the library's threads
// neither end the process nor hang it.
//
// OpenBLAS starts a pool of threads while it is loaded, before main: one per
// processor the process may run on, with default thread attributes (a stack
// as large as `ulimit -s`), and raises SIGINT when one cannot start. Linking
// this module narrows the process to its first processor from the
// executable's pre-initialisation array, which runs before any shared
// library's initialiser, so that the pool starts empty; restore_processors()
// gives the process its processor set back. The pool grows when
// openblas_set_num_threads asks for more threads; the library does not report
// a pool thread that fails to start, nor a work buffer it cannot map (it
// retries without end), so blas_pool_fits takes as many threads and buffers
// first, and gives them back, to show that they can exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Gives the process the processors it had when it was started. False, with
// the reason in *error, when they could not be given back (the library's
// threads would then all share one processor).
bool restore_processors(std::string* error);

// The library's thread maximum, or 0 when its configuration does not say.
int32_t blas_thread_max();

// The number of threads the library runs for a request of thread_num.
int32_t blas_threads_used(int32_t thread_num);

// Address space of the work buffer OpenBLAS maps for each thread that takes
// part in a product: 32 << 22 bytes on x86-64, plus a page.
constexpr size_t blas_buffer_bytes = (size_t{32} << 22) + 4096;

// Stack bytes of a thread started with default attributes, as the library's
// pool threads are.
size_t default_thread_stack_bytes();

// Why a pool did not fit.
struct pool_shortfall {
  int32_t started = 0;  // threads whose stack and buffer both existed
  int error = 0;        // errno of the failure
  std::string what;     // which resource, and the system's limits
};

// True when `threads` library threads (the caller and threads - 1 pool
// threads, each pool thread with the default stack, each of them with its
// work buffer) fit at once: every stack is a started thread, every buffer a
// private writable mapping that is never touched, so that both the
// address-space and the data limits apply; all is released again. Otherwise
// false and *why says what failed.
bool blas_pool_fits(int32_t threads, pool_shortfall* why);
