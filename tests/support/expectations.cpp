// SPDX-License-Identifier: BSD-3-Clause
#include "support/expectations.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

// Formats the expected check line and holds program runs to it: a report must be that line
// followed by exactly one time line, a failure a single line on standard error. Rounding to one
// decimal means a sum of 0.04 also prints as 0.0.
std::string check_line(double sum) {
  std::ostringstream out;
  out << "Check Result: " << std::fixed << std::setprecision(1) << sum << "\n";
  return out.str();
}

size_t skip_digits(const std::string& text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

bool is_time_line(const std::string& line) {
  if (line.rfind("T= ", 0) != 0) return false;
  size_t at = skip_digits(line, 3);
  if (at == 3 || at >= line.size() || line[at] != '.') return false;
  const size_t fraction = at + 1;
  at = skip_digits(line, fraction);
  // Exactly one fraction digit: for "T= 12.5(ms)" fraction is 6 and at is 7, and comparing through
  // to the end rejects trailing text.
  return at == fraction + 1 &&
         line.compare(at, std::string::npos, "(ms)\n") == 0;
}

void expect_report(const run_result& r, const std::string& check) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.substr(0, check.size()), check) << r.out;
  EXPECT_TRUE(is_time_line(r.out.substr(check.size()))) << r.out;
}

void expect_failure(const run_result& r, const char* program, int status,
                    const std::string& part) {
  ASSERT_FALSE(r.timed_out) << "the program hung";
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  // The first newline must also be the last character. On empty text both sides wrap to npos and
  // match, so the prefix check below catches that case.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.rfind(std::string(program) + ": ", 0), 0u) << r.err;
}
