// SPDX-License-Identifier: BSD-3-Clause
// The data caches of a processor as Linux describes them in sysfs, the sizes
// the kernels plan their loop nests from, and the working sets vantor_stream
// measures at each level.
//
// A cache is read from <cpu_dir>/cache/index<i>/{level,type,size,
// shared_cpu_list}, e.g. cpu_dir /sys/devices/system/cpu/cpu0. Instruction
// caches are left out; the data and unified caches are kept, by level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cache_level {
  int level = 0;                 // 1, 2, 3 ...
  std::string type;              // "Data" or "Unified"
  uint64_t size = 0;             // bytes
  std::vector<int> shared_cpus;  // the processors sharing this instance
};

// "32K" -> 32768, "8192K", "1M", "512" (bytes). False for anything else
// (empty, no digits, another suffix, overflow, 0).
bool parse_cache_size(const std::string& text, uint64_t* bytes);

// "0-7,9,11-12" -> 0 1 2 3 4 5 6 7 9 11 12. False for an empty or malformed
// list (a range that runs backwards, a number above 65535).
bool parse_cpu_list(const std::string& text, std::vector<int>* cpus);

// The data and unified caches of one processor, ascending by level. False
// with the reason in *error (the file and what is wrong with it) when the
// folder has no cache description or a file in it cannot be read.
bool read_caches(const std::string& cpu_dir, std::vector<cache_level>* caches,
                 std::string* error);

// The size in bytes of the level-`level` data or unified cache of
// processor 0 (/sys/devices/system/cpu/cpu0, read once with read_caches), or
// `fallback` when sysfs does not describe one. What the kernels size their
// blocking from.
uint64_t host_cache_bytes(int level, uint64_t fallback);

// One working set: a name ("L1", "L2", "L3", "memory") and the bytes each
// thread streams over.
struct working_set {
  std::string level;
  uint64_t bytes_per_thread = 0;
};

// The working sets for threads on `cpus` (one thread per processor), given
// the caches of each of those processors (caches_of[i] for cpus[i]):
//
// - cache level k: three quarters of one instance's size over the number of
//   the threads that share it (the most over all instances in use), rounded
//   down to a multiple of 4 KiB; a level whose share is no larger than the
//   share of level k - 1 is left out (the stream would not leave level k - 1,
//   or would not fit k);
// - memory: 16 times the last level's size summed over the distinct
//   instances in use, at least 64 MiB in all, over the threads.
std::vector<working_set> working_sets(
    const std::vector<int>& cpus,
    const std::vector<std::vector<cache_level>>& caches_of);
