// SPDX-License-Identifier: BSD-3-Clause
// Replays every input of the committed fuzz corpus through the fuzz target's
// checks, in every test run and with any compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "loader_check.h"

namespace {

TEST(FuzzCorpus, EveryInputPassesTheLoaderChecks) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry :
       std::filesystem::directory_iterator(VANTOR_FUZZ_CORPUS))
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_GE(inputs.size(), 10u) << "corpus " << VANTOR_FUZZ_CORPUS;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::string failure;
    EXPECT_TRUE(check_loader_input(bytes.data(), bytes.size(), &failure))
        << path.filename().string() << ": " << failure;
  }
}

// Byte 0 reaches every block width from 1 to 64, both alignments, and the
// widths a command line can give that the loader must refuse or survive.
TEST(FuzzCorpus, FirstByteChoosesTheBlockWidth) {
  EXPECT_EQ(choose_loader(0x00).each_block_width, 1);
  EXPECT_EQ(choose_loader(0x3f).each_block_width, 64);
  EXPECT_EQ(choose_loader(0x00).alignment, 0u);
  EXPECT_EQ(choose_loader(0x40).alignment, 32u);
  EXPECT_EQ(choose_loader(0x80).each_block_width, 0);
  EXPECT_EQ(choose_loader(0x81).each_block_width, -1);
}

}  // namespace
