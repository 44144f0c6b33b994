// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target for the .matrix loader: every input goes through
// check_loader_input (parse_block_matrix on a memory source, the code path
// load_block_matrix takes for a file); a property that does not hold aborts.
//
//   fuzz_loader -max_total_time=60 -rss_limit_mb=512 -malloc_limit_mb=64 \
//       work_corpus tests/fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loader_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string failure;
  if (!check_loader_input(data, size, &failure)) {
    std::fprintf(stderr, "loader check failed: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
