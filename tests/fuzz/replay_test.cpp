// SPDX-License-Identifier: BSD-3-Clause
// Replays every input of the committed fuzz corpus through the fuzz target's
// checks, in every test run and with any compiler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "loader_check.h"
#include "matrix/block_matrix.h"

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

// The file loader (the opener's header check, then the element load) on
// each input written to a file: the parser's verdict and reason, after the
// path, and on success the same elements.
TEST(FuzzCorpus, TheFileLoaderAgreesWithTheParser) {
  std::string folder =
      (std::filesystem::temp_directory_path() / "vantor-corpus-XXXXXX")
          .string();
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  const std::string path = folder + "/input.matrix";
  for (const auto& entry :
       std::filesystem::directory_iterator(VANTOR_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    const loader_choice choice = choose_loader(bytes[0]);
    // The programs refuse a width below 1 before anything is opened.
    if (choice.each_block_width < 1) continue;
    SCOPED_TRACE(entry.path().filename().string());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data() + 1),
                std::streamsize(bytes.size() - 1));
    }
    byte_source source = memory_source(bytes.data() + 1, bytes.size() - 1);
    block_matrix* parsed = nullptr;
    std::string parse_message;
    const store_status parse_status =
        parse_block_matrix(&source, choice.each_block_width, choice.alignment,
                           &parsed, &parse_message);
    block_matrix* loaded = nullptr;
    std::string message;
    const store_status status =
        load_block_matrix(path.c_str(), choice.each_block_width,
                          choice.alignment, &loaded, &message);
    EXPECT_EQ(status, parse_status) << message << " / " << parse_message;
    if (status != store_status::ok || parse_status != store_status::ok) {
      EXPECT_EQ(loaded, nullptr);
      if (status == parse_status) {
        EXPECT_EQ(message, path + ": " + parse_message);
      }
    } else {
      ASSERT_EQ(loaded->width, parsed->width);
      ASSERT_EQ(loaded->height, parsed->height);
      const int32_t blocks =
          loaded->block_col_num == 0
              ? 0
              : loaded->block_row_num * loaded->block_col_num;
      for (int32_t k = 0; k < blocks; ++k) {
        const matrix_block& x = loaded->blocks[k];
        const matrix_block& y = parsed->blocks[k];
        ASSERT_EQ(x.width * x.height, y.width * y.height);
        EXPECT_EQ(std::memcmp(x.data, y.data,
                              sizeof(float) * x.width * size_t(x.height)),
                  0)
            << "block " << k;
      }
    }
    free_block_matrix(loaded);
    free_block_matrix(parsed);
  }
  std::remove(path.c_str());
  rmdir(folder.c_str());
}

}  // namespace
