// SPDX-License-Identifier: BSD-3-Clause
// Preloaded into a program by the fault tests: the first sched_setaffinity
// call works, every later one fails with EINVAL, as when the processors a
// process was started on are no longer allowed.
#include <errno.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<int> calls{0};
}

extern "C" int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  if (calls.fetch_add(1) > 0) {
    errno = EINVAL;
    return -1;
  }
  return syscall(SYS_sched_setaffinity, pid, size, set) == 0 ? 0 : -1;
}
