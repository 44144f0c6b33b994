// SPDX-License-Identifier: BSD-3-Clause
#include "platform/counter.h"

#include <time.h>

// Folds clock seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
int64_t counter_frequency() { return 1000000000; }

int64_t counter_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
