// SPDX-License-Identifier: BSD-3-Clause
// The cache sizes the kernels plan from: host_cache_bytes gives, for each
// level, what read_caches reads for processor 0, and the fallback for a
// level sysfs does not describe (or when it describes none).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/caches.h"

namespace {

TEST(HostCaches, EachLevelIsWhatSysfsSaysOrTheFallback) {
  std::vector<cache_level> caches;
  std::string error;
  const bool described =
      read_caches("/sys/devices/system/cpu/cpu0", &caches, &error);
  for (int level = 1; level <= 4; ++level) {
    uint64_t expected = 12345;
    if (described)
      for (const cache_level& c : caches)
        if (c.level == level) expected = c.size;
    EXPECT_EQ(host_cache_bytes(level, 12345), expected) << "level " << level;
  }
  EXPECT_EQ(host_cache_bytes(9, 777), 777u);
  if (!described) GTEST_SKIP() << "sysfs describes no cache here: " << error;
}

}  // namespace
