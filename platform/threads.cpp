// SPDX-License-Identifier: BSD-3-Clause
#include "platform/threads.h"

#include <limits.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

// Workers need little stack: a block kernel and a loop nest. A small stack lets
// tens of thousands of workers start within an address-space limit; sanitizers
// need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t worker_stack_bytes = size_t{4} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr size_t worker_stack_bytes = size_t{4} << 20;
#else
constexpr size_t worker_stack_bytes = size_t{256} << 10;
#endif
#else
constexpr size_t worker_stack_bytes = size_t{256} << 10;
#endif

void* run_entry(void* raw) {
  thread_handle* handle = static_cast<thread_handle*>(raw);
  handle->entry(handle->arg);
  return nullptr;
}

}  // namespace

int start_thread(thread_handle* handle, thread_entry entry, void* arg) {
  handle->entry = entry;
  handle->arg = arg;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  size_t stack = worker_stack_bytes;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  rc = pthread_create(&handle->thread, &attr, run_entry, handle);
  pthread_attr_destroy(&attr);
  return rc;
}

void join_threads(thread_handle* handles, int32_t count) {
  for (int32_t i = 0; i < count; ++i) pthread_join(handles[i].thread, nullptr);
}

const char* thread_limits_text() {
  return thread_limits_text_for_stack(worker_stack_bytes);
}

const char* thread_limits_text_for_stack(size_t stack_bytes) {
  static char text[200];
  long long threads_max = -1;
  if (FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
    if (std::fscanf(f, "%lld", &threads_max) != 1) threads_max = -1;
    std::fclose(f);
  }
  struct rlimit nproc {};
  char nproc_text[32] = "unknown";
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0) {
    if (nproc.rlim_cur == RLIM_INFINITY)
      std::snprintf(nproc_text, sizeof nproc_text, "unlimited");
    else
      std::snprintf(nproc_text, sizeof nproc_text, "%llu",
                    static_cast<unsigned long long>(nproc.rlim_cur));
  }
  // Each thread maps its stack and a guard page: the map count limit is the
  // one that stops a process first on most machines.
  long long map_count_max = -1;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    if (std::fscanf(f, "%lld", &map_count_max) != 1) map_count_max = -1;
    std::fclose(f);
  }
  std::snprintf(text, sizeof text,
                "threads-max %lld, ulimit -u %s, vm.max_map_count %lld, "
                "stack %zu KiB per worker",
                threads_max, nproc_text, map_count_max, stack_bytes >> 10);
  return text;
}
