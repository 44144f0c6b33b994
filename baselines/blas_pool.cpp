// SPDX-License-Identifier: BSD-3-Clause
#include "baselines/blas_pool.h"

#include <cblas.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/threads.h"

namespace {

// The processors of the process, narrowed to the first of them before the
// libraries are initialised.
cpu_set_t load_processors;
// Set only once the narrowing has succeeded, so that restore_processors never applies a set that
// was not read or not replaced.
bool processors_narrowed = false;
void narrow_processors(int, char**, char**) {
  if (sched_getaffinity(0, sizeof load_processors, &load_processors) != 0)
    return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &load_processors)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      processors_narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
}
// Nothing refers to this pointer by name; the used attribute keeps it in the object file so that
// the loader finds it.
__attribute__((section(".preinit_array"),
               used)) void (*const narrow_processors_at_load)(int, char**,
                                                              char**) =
    &narrow_processors;

// Probe threads: each holds its stack until the gate opens.
std::mutex probe_gate;
void* wait_at_gate(void*) {
  std::lock_guard<std::mutex> pass(probe_gate);
  return nullptr;
}

}  // namespace

// Affinity id 0 means the calling thread, and new threads inherit its set, so call this before
// starting threads that need every processor. Success clears the flag and makes later calls do
// nothing; failure leaves it set, so a call can be repeated.
bool restore_processors(std::string* error) {
  if (!processors_narrowed) return true;
  if (sched_setaffinity(0, sizeof load_processors, &load_processors) == 0) {
    processors_narrowed = false;
    return true;
  }
  *error = std::string(
               "cannot give the process its processors back: "
               "sched_setaffinity: ") +
           std::strerror(errno);
  return false;
}

int32_t blas_thread_max() {
  const char* config = openblas_get_config();
  const char* at =
      config != nullptr ? std::strstr(config, "MAX_THREADS=") : nullptr;
  // The 12 skips "MAX_THREADS=" itself, and atoi stops at the first non-digit: "MAX_THREADS=64 X"
  // gives 64.
  return at != nullptr ? static_cast<int32_t>(std::atoi(at + 12)) : 0;
}

int32_t blas_threads_used(int32_t thread_num) {
  const int32_t max = blas_thread_max();
  // With a maximum of 64, a request for 100 gives 64 and one for 8 stays 8; an unknown maximum (0)
  // caps nothing.
  return max > 0 && thread_num > max ? max : thread_num;
}

size_t default_thread_stack_bytes() {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

bool blas_pool_fits(int32_t threads, pool_shortfall* why) {
  // Zero or a negative count takes nothing and counts as fitting.
  const size_t count = threads > 0 ? static_cast<size_t>(threads) : 0;
  std::vector<pthread_t> probes(count);
  std::vector<void*> buffers(count);
  int32_t started = 0;    // threads whose stack and buffer both exist
  int32_t probe_num = 0;  // probe threads in probes[1 .. probe_num]
  int failure = 0;
  std::string what;
  {
    // Holding the gate blocks every probe, so all the stacks exist at once. It must open before
    // the joins below, which would otherwise wait forever.
    std::lock_guard<std::mutex> closed(probe_gate);
    for (; started < threads; ++started) {
      // Index 0 is the caller, which already has a stack and needs only a buffer.
      if (started > 0) {
        // Default attributes: the stack the library's own threads get.
        failure =
            pthread_create(&probes[started], nullptr, &wait_at_gate, nullptr);
        if (failure != 0) {
          what = thread_limits_text_for_stack(default_thread_stack_bytes());
          break;
        }
        // Counted before the mapping, so that a probe whose buffer fails is still joined: if the
        // third mapping fails, started is 2 and probe_num is 2, so probes 1 and 2 are joined and
        // buffers 0 and 1 unmapped.
        ++probe_num;
      }
      buffers[started] =
          mmap(nullptr, blas_buffer_bytes, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (buffers[started] == MAP_FAILED) {
        failure = errno;
        what = "no address space for its OpenBLAS work buffer";
        break;
      }
    }
  }
  for (int32_t i = 1; i <= probe_num; ++i) pthread_join(probes[i], nullptr);
  for (int32_t i = 0; i < started; ++i) munmap(buffers[i], blas_buffer_bytes);
  if (failure == 0) return true;
  why->started = started;
  why->error = failure;
  why->what = what;
  return false;
}
