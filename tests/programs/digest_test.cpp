// SPDX-License-Identifier: BSD-3-Clause
// The product digest (VANTOR_DIGEST=1) of every block program: one more line
// after the report, equal to the digest of the reference product of the
// program's arithmetic formed here in one dense loop (so equal for every
// program of one arithmetic, width and thread count), and nothing more
// without the variable. The digest itself: order-free, and moved by one bit
// of one element or by two elements trading places.
#include "driver/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "programs.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

// The digest of a dense matrix, element by element in row order.
uint64_t dense_digest(const dense& m) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < m.rows; ++i)
    for (int32_t j = 0; j < m.cols; ++j)
      sum += element_digest(i, j, float_bits(m.at(i, j)));
  return sum;
}

// Sets VANTOR_DIGEST for the children of this test (unset: null).
struct digest_setting {
  explicit digest_setting(const char* value) {
    if (value != nullptr)
      setenv("VANTOR_DIGEST", value, 1);
    else
      unsetenv("VANTOR_DIGEST");
  }
  ~digest_setting() { unsetenv("VANTOR_DIGEST"); }
};

class Digest : public ::testing::TestWithParam<program_entry> {};

TEST_P(Digest, OneLineAfterTheReportEqualToTheReferenceProducts) {
  const program_entry& p = GetParam();
  temp_dir dir;
  // Rounding values for a program of fixed arithmetic (every bit shows);
  // exact integers for the library, whose order is its own.
  const bool exact = std::string(p.arithmetic).empty();
  const int32_t M = 45, K = 70, N = 38;
  const dense a = exact ? integer_matrix(M, K, 1) : rounding_matrix(M, K, 1);
  const dense b = exact ? integer_matrix(K, N, 2) : rounding_matrix(K, N, 2);
  const dense c = std::string(p.arithmetic) == "split" ? reference_split(a, b)
                                                       : reference_single(a, b);
  write_matrix_file(dir.file("ad.matrix"), a);
  write_matrix_file(dir.file("bd.matrix"), b);
  write_matrix_file(dir.file("cd.matrix"), rounding_matrix(M, N, 3));
  const std::string want = digest_line(dense_digest(c));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"d", "1", "16"}, {"d", "3", "7"}, {"d", "2", "100"}}) {
    SCOPED_TRACE(args[1] + " workers, width " + args[2]);
    run_result plain;
    {
      const digest_setting unset(nullptr);
      plain = run_program(p.path, args, dir.path);
    }
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string report = plain.out;
    const size_t check_end = report.find('\n') + 1;
    // Two lines without the variable, and with any value but "1".
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    for (const char* other : {"0", "yes", "1 ", ""}) {
      const digest_setting set(other);
      const run_result r = run_program(p.path, args, dir.path);
      EXPECT_EQ(r.out.substr(0, check_end), report.substr(0, check_end));
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2)
          << "VANTOR_DIGEST=\"" << other << "\": " << r.out;
    }
    const digest_setting on("1");
    const run_result r = run_program(p.path, args, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The check line, the time line, then the digest.
    EXPECT_EQ(r.out.substr(0, check_end), report.substr(0, check_end));
    const size_t time_end = r.out.find('\n', check_end) + 1;
    EXPECT_TRUE(is_time_line(r.out.substr(check_end, time_end - check_end)))
        << r.out;
    EXPECT_EQ(r.out.substr(time_end), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Digest, ::testing::ValuesIn(programs),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(DigestValue, OrderFreeAndMovedByOneBitOrAnExchange) {
  const dense m = rounding_matrix(37, 29, 4);
  const uint64_t whole = dense_digest(m);
  // The blocked matrix's digest is the dense one for every width, and the
  // parts of its tiles add up to it.
  for (int32_t E : {1, 5, 16, 29, 64}) {
    block_matrix* blocked = to_blocked(m, E);
    EXPECT_EQ(matrix_digest(blocked, 0, 0), whole) << "width " << E;
    free_block_matrix(blocked);
  }
  dense top(20, 29), bottom(17, 29);
  for (int32_t i = 0; i < 37; ++i)
    for (int32_t j = 0; j < 29; ++j)
      (i < 20 ? top.at(i, j) : bottom.at(i - 20, j)) = m.at(i, j);
  block_matrix* t = to_blocked(top, 8);
  block_matrix* u = to_blocked(bottom, 8);
  EXPECT_EQ(matrix_digest(t, 0, 0) + matrix_digest(u, 20, 0), whole);
  EXPECT_NE(matrix_digest(t, 0, 0) + matrix_digest(u, 0, 0), whole);
  free_block_matrix(t);
  free_block_matrix(u);
  // The lowest bit of any one element, or two elements exchanged.
  struct change {
    int32_t row, col;
  };
  for (const change& c : {change{0, 0}, change{36, 28}, change{17, 3}}) {
    dense flipped = m;
    flipped.at(c.row, c.col) =
        bits_float(float_bits(flipped.at(c.row, c.col)) ^ 1u);
    EXPECT_NE(dense_digest(flipped), whole) << c.row << "," << c.col;
  }
  dense swapped = m;
  std::swap(swapped.at(2, 3), swapped.at(3, 2));
  ASSERT_NE(m.at(2, 3), m.at(3, 2));
  EXPECT_NE(dense_digest(swapped), whole);
  EXPECT_EQ(digest_line(0x0123456789abcdefull), "Digest: 0123456789abcdef\n");
}

}  // namespace
