// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: one line per kind of chain this processor runs (as
// platform/cpu.h answers) and thread count in the agreed shape, a
// theoretical peak at a measured clock that is the product it names and
// never below a measured rate; --version and --help; and one stderr line
// with exit status 2 for a bad argument.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "support/expectations.h"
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
  const cpu_features& cpu = cpu_features_of();
  std::vector<std::string> out;
  if (cpu.sse2) out.push_back("sse2");
  if (cpu.avx2) out.push_back("avx2");
  if (cpu.fma) out.push_back("avx2-fma");
  if (cpu.avx512) {
    out.push_back("avx512");
    out.push_back("avx512-fma");
  }
  return out;
}

// The lines for `threads`, in order: sse2 first, thread counts ascending,
// then the theoretical peak of the widest kind, which is the product its
// text names (processors x GHz x lanes x operations x 2) and is at least
// every rate measured on `threads` threads.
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
  ASSERT_FALSE(lines.empty());
  const std::regex theory("theoretical threads=" + threads +
                          " ([0-9]+\\.[0-9]{2}) GFLOP/s \\(([0-9]+) processors "
                          "x ([0-9]+\\.[0-9]{2}) GHz \\(measured\\) x "
                          "(4|8|16) lanes x (1|2) operations x 2 a cycle\\)");
  std::smatch t;
  const std::string last = lines.back();
  ASSERT_TRUE(std::regex_match(last, t, theory)) << r.out;
  lines.pop_back();
  const double theoretical = std::stod(t[1]);
  const double ghz = std::stod(t[3]);
  const std::string widest = kinds().back();
  EXPECT_EQ(t[4], widest.rfind("avx512", 0) == 0 ? "16"
                  : widest.rfind("avx2", 0) == 0 ? "8"
                                                 : "4")
      << last;
  EXPECT_EQ(t[5], widest.find("-fma") != std::string::npos ? "2" : "1") << last;
  EXPECT_LE(std::stol(t[2]), std::stol(threads)) << last;
  // A clock a processor runs at: above 0.2 GHz, below 10 GHz.
  EXPECT_GT(ghz, 0.2) << last;
  EXPECT_LT(ghz, 10.0) << last;
  EXPECT_NEAR(theoretical,
              std::stol(t[2]) * ghz * std::stoi(t[4]) * std::stoi(t[5]) * 2,
              0.01 * theoretical + 0.01 * std::stol(t[2]) * 64)
      << last;
  ASSERT_EQ(lines.size(), expected_prefixes.size()) << r.out;
  const std::regex shape(
      "(sse2|avx2|avx2-fma|avx512|avx512-fma) threads=[0-9]+ "
      "[0-9]+\\.[0-9]{2} GFLOP/s");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
    EXPECT_EQ(lines[i].rfind(expected_prefixes[i], 0), 0u) << lines[i];
    const double gflops =
        std::stod(lines[i].substr(expected_prefixes[i].size()));
    EXPECT_GT(gflops, 0.0) << lines[i];
    EXPECT_LE(gflops, theoretical) << lines[i] << " above " << last;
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

TEST(Peak, VersionAndHelpOnStandardOutput) {
  temp_dir dir;
  const run_result version = run_program(peak, {"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vantor_peak ") + VANTOR_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  for (const char* flag : {"--help", "-h"}) {
    const run_result help = run_program(peak, {flag}, dir.path);
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.err, "") << flag;
    EXPECT_EQ(help.out.rfind("usage: vantor_peak [threads]\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("avx512-fma"), std::string::npos) << help.out;
  }
  for (const char* flag : {"--version", "--help"}) {
    run_options full;
    full.stdout_path = "/dev/full";
    expect_failure(run_program_with(peak, {flag}, dir.path, full),
                   "vantor_peak", 6, "standard output");
  }
}

TEST(Peak, BadArgumentsAreOneLineAndExitTwo) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> bad = {
      {"0"},      {"-1"},         {"x"}, {"2x"}, {""}, {"99999999999999999999"},
      {"1", "2"}, {"--versions"}, {"-v"}};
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
