// SPDX-License-Identifier: BSD-3-Clause
#include "tools/gen/room.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// A "<label> <n> kB" line of a /proc file, in bytes; 0 when absent.
uint64_t proc_kib(const char* path, const char* label) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  const size_t length = std::strlen(label);
  // A line longer than the buffer arrives in pieces, each tested like a line of its own. A label
  // without a number after it does not end the search.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, label, length) == 0 &&
        std::sscanf(line + length, " %" SCNu64, &kib) == 1)
      break;
  }
  std::fclose(file);
  return kib * 1024;
}

// What `resource` still allows beyond `used` bytes.
uint64_t left_under(int resource, uint64_t used) {
  struct rlimit limit;
  // No limit and a failed query both count as unlimited.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  const uint64_t cap = limit.rlim_cur;
  // Use can already exceed a limit lowered later, and the unsigned difference would then wrap to a
  // huge value.
  return cap > used ? cap - used : 0;
}

}  // namespace

uint64_t available_memory() {
  return proc_kib("/proc/meminfo", "MemAvailable:");
}

uint64_t mappable_bytes(const char** which) {
  // If the status file cannot be read, use counts as 0 and the whole limit as free.
  const uint64_t address_space =
      left_under(RLIMIT_AS, proc_kib("/proc/self/status", "VmSize:"));
  const uint64_t data =
      left_under(RLIMIT_DATA, proc_kib("/proc/self/status", "VmData:"));
  *which = data < address_space ? "ulimit -d" : "ulimit -v";
  return data < address_space ? data : address_space;
}

std::string mib(uint64_t bytes) {
  // Adding 2^20 - 1 before the shift rounds up: 1 byte gives 1 MiB, 1048577 bytes give 2, and 0
  // stays 0.
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}
