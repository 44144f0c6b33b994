// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: one line per supported instruction set and thread count in
// the agreed shape, and one stderr line with exit status 2 for a bad
// argument.
#include <gtest/gtest.h>
#include <sched.h>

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

// The kinds of chain this host runs, in vantor_peak's order.
std::vector<std::string> kinds() {
  std::vector<std::string> out;
  for (micro_isa isa : {micro_isa::sse2, micro_isa::avx2})
    if (micro_isa_supported(isa)) out.push_back(micro_isa_name(isa));
  if (micro_isa_supported(micro_isa::avx2) && __builtin_cpu_supports("fma"))
    out.push_back("avx2-fma");
  return out;
}

// The lines for `threads`, in order: sse2 first, thread counts ascending,
// then the theoretical peak when the frequency is known.
void expect_lines(const run_result& r, const std::string& threads) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::vector<std::string> expected_prefixes;
  for (const std::string& kind : kinds()) {
    expected_prefixes.push_back(kind + " threads=1 ");
    if (threads != "1")
      expected_prefixes.push_back(kind + " threads=" + threads + " ");
  }
  std::vector<std::string> lines = lines_of(r.out);
  const std::regex theory(
      "theoretical threads=" + threads +
      " [0-9]+\\.[0-9]{2} GFLOP/s \\([0-9]+ processors x [0-9.]+ GHz "
      "\\((cpuinfo_max_freq|cpu MHz)\\) x (4|8) lanes x (1|2) operations x 2 a "
      "cycle\\)");
  if (!lines.empty() && lines.back().rfind("theoretical ", 0) == 0) {
    EXPECT_TRUE(std::regex_match(lines.back(), theory)) << lines.back();
    lines.pop_back();
  }
  ASSERT_EQ(lines.size(), expected_prefixes.size()) << r.out;
  const std::regex shape(
      "(sse2|avx2|avx2-fma) threads=[0-9]+ [0-9]+\\.[0-9]{2} GFLOP/s");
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

// With no argument, as many threads as the affinity mask has processors
// (taskset's), not every online processor.
TEST(Peak, DefaultThreadsAreTheProcessorsOfTheMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  temp_dir dir;
  const run_result r = run_program(peak, {}, dir.path);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  expect_lines(r, "1");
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
