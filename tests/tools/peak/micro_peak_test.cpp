// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: one line per supported instruction set and thread count in
// the agreed shape, and one stderr line with exit status 2 for a bad
// argument.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

const std::string peak = VANTOR_PEAK_PATH;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines for `threads`, in order: sse2 first, thread counts ascending.
void expect_lines(const run_result& r, const std::string& threads) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::vector<std::string> expected_prefixes;
  for (micro_isa isa : {micro_isa::sse2, micro_isa::avx2}) {
    if (!micro_isa_supported(isa)) continue;
    expected_prefixes.push_back(std::string(micro_isa_name(isa)) +
                                " threads=1 ");
    if (threads != "1")
      expected_prefixes.push_back(std::string(micro_isa_name(isa)) +
                                  " threads=" + threads + " ");
  }
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), expected_prefixes.size()) << r.out;
  const std::regex shape(
      "(sse2|avx2) threads=[0-9]+ [0-9]+\\.[0-9]{2} GFLOP/s");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    EXPECT_EQ(lines[i].rfind(expected_prefixes[i], 0), 0u) << lines[i];
    const double gflops =
        std::stod(lines[i].substr(expected_prefixes[i].size()));
    EXPECT_GT(gflops, 0.0) << lines[i];
  }
}

TEST(Peak, OneLinePerInstructionSetAndThreadCount) {
  temp_dir dir;
  expect_lines(run_program(peak, {"2"}, dir.path), "2");
  expect_lines(run_program(peak, {"1"}, dir.path), "1");
}

TEST(Peak, BadArgumentsAreOneLineAndExitTwo) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> bad = {
      {"0"}, {"-1"}, {"x"}, {"2x"}, {""}, {"99999999999999999999"}, {"1", "2"}};
  for (const auto& args : bad) {
    const run_result r = run_program(peak, args, dir.path);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vantor_peak: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
