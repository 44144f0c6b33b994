// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "driver/driver.h"

namespace {

std::string report(double sum, double ms) {
  std::ostringstream out;
  write_report(out, sum, ms);
  return out.str();
}

TEST(Report, ElapsedTime) {
  EXPECT_EQ(elapsed_milliseconds(100, 105, 1000), 5.0);
  EXPECT_EQ(elapsed_milliseconds(7, 8, 4), 250.0);
  EXPECT_EQ(elapsed_milliseconds(0, 1500000, 1000000000), 1.5);
}

TEST(Report, Lines) {
  EXPECT_EQ(report(0.0, 731.4), "Check Result: 0.0\nT= 731.4(ms)\n");
  EXPECT_EQ(report(1e20, 5.0),
            "Check Result: 100000000000000000000.0\nT= 5.0(ms)\n");
  // The time passes through float: 2^24 + 1 prints as 2^24.
  EXPECT_EQ(report(0.25, 16777217.0), "Check Result: 0.2\nT= 16777216.0(ms)\n");
  EXPECT_EQ(report(NAN, 0.04), "Check Result: nan\nT= 0.0(ms)\n");
}

// Every byte, from a literal of its own: "矩阵大小", "线程个数" and
// "每个块的边长" in GBK, and no line feed at the end.
TEST(Report, UsageTextBytes) {
  const std::string expected =
      "usage:\n"
      "\tvantor N thread_num each_block_width\n"
      "parameters:\n"
      "\tN: \xBE\xD8\xD5\xF3\xB4\xF3\xD0\xA1\n"
      "\tthread_num: \xCF\xDF\xB3\xCC\xB8\xF6\xCA\xFD\n"
      "\teach_block_width:"
      "\xC3\xBF\xB8\xF6\xBF\xE9\xB5\xC4\xB1\xDF\xB3\xA4";
  EXPECT_EQ(expected.size(), 122u);
  EXPECT_EQ(std::string(usage_text, usage_text_size), expected);
}

}  // namespace
