// SPDX-License-Identifier: BSD-3-Clause
// Runs the built programs on real files in a temporary folder and checks
// standard output byte for byte, standard error and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

#include "driver/driver.h"
#include "programs.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

// Every byte of the usage text, written out here on its own: "矩阵大小",
// "线程个数" and "每个块的边长" in GBK, no line feed at the end.
const std::string usage =
    "usage:\n"
    "\tvantor N thread_num each_block_width\n"
    "parameters:\n"
    "\tN: \xBE\xD8\xD5\xF3\xB4\xF3\xD0\xA1\n"
    "\tthread_num: \xCF\xDF\xB3\xCC\xB8\xF6\xCA\xFD\n"
    "\teach_block_width:\xC3\xBF\xB8\xF6\xBF\xE9\xB5\xC4\xB1\xDF\xB3\xA4";

// Exact integer inputs: both programs' products equal the reference.

class EndToEnd : public ::testing::TestWithParam<program_entry> {
 protected:
  run_result run(const std::vector<std::string>& args) {
    return run_program(GetParam().path, args, dir.path);
  }
  temp_dir dir;
};

TEST_P(EndToEnd, UsageForEveryWrongArgumentCount) {
  const std::vector<std::vector<std::string>> counts = {
      {},
      {"64"},
      {"64", "1"},
      {"64", "1", "4", "x"},
      {"1", "2", "3", "4", "5"}};
  for (const auto& args : counts) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    EXPECT_EQ(r.err, "");
  }
}

TEST_P(EndToEnd, ProductsMatchTheReference) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  write_inputs(dir, "odd", integer_inputs(37, 29, 41));
  const std::vector<std::vector<std::string>> runs = {
      {"64", "1", "64"},  {"64", "3", "16"},   {"64", "2", "7"},
      {"64", "9", "32"},  {"odd", "4", "8"},   {"odd", "2", "7"},
      {"odd", "70", "1"}, {"odd", "1", "1000"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    expect_report(run(args), "Check Result: 0.0\n");
  }
}

// The reference products of the two arithmetics, by plain loops over whole
// matrices, and the reports each program must give against each.
struct arithmetic_case {
  dense a, b;
  dense single, split;  // reference_single and reference_split of a and b
};

arithmetic_case arithmetic_inputs(int32_t rows, int32_t inner, int32_t cols,
                                  uint32_t seed) {
  operand_pair p = cancelling_operands(rows, inner, cols, seed);
  arithmetic_case t{p.a, p.b, reference_single(p.a, p.b),
                    reference_split(p.a, p.b)};
  return t;
}

// Products that differ between the two arithmetics: each program prints 0.0
// against the reference of its own arithmetic and the exact difference sum,
// far from 0, against the other's.
TEST_P(EndToEnd, ProductsFollowTheProgramsOwnArithmetic) {
  const std::string arithmetic = GetParam().arithmetic;
  const std::vector<arithmetic_case> shapes = {
      arithmetic_inputs(13, 24, 11, 1), arithmetic_inputs(33, 40, 29, 2)};
  for (size_t s = 0; s < shapes.size(); ++s) {
    const arithmetic_case& t = shapes[s];
    for (const char* side : {"single", "split"}) {
      const std::string n = side + std::to_string(s);
      write_matrix_file(dir.file("a" + n + ".matrix"), t.a);
      write_matrix_file(dir.file("b" + n + ".matrix"), t.b);
      write_matrix_file(dir.file("c" + n + ".matrix"),
                        side == std::string("single") ? t.single : t.split);
    }
    for (int32_t E : {4, 7, 64}) {
      for (const char* threads : {"1", "3"}) {
        const std::string trace = std::to_string(t.a.rows) + "x" +
                                  std::to_string(t.a.cols) + "x" +
                                  std::to_string(t.b.cols) + " E " +
                                  std::to_string(E) + " threads " + threads;
        SCOPED_TRACE(trace);
        const std::string width = std::to_string(E);
        if (arithmetic.empty()) {
          // No fixed arithmetic: a complete report, whatever its sum.
          const run_result r =
              run({"single" + std::to_string(s), threads, width});
          ASSERT_FALSE(r.timed_out);
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.out.rfind("Check Result: ", 0), 0u) << r.out;
          continue;
        }
        const bool single = arithmetic == "single";
        const dense& own = single ? t.single : t.split;
        const dense& other = single ? t.split : t.single;
        const std::string own_n =
            (single ? "single" : "split") + std::to_string(s);
        const std::string other_n =
            (single ? "split" : "single") + std::to_string(s);
        expect_report(run({own_n, threads, width}), "Check Result: 0.0\n");
        const std::string apart = check_line(blocked_abs_diff(own, other, E));
        ASSERT_NE(apart, "Check Result: 0.0\n");
        expect_report(run({other_n, threads, width}), apart);
      }
    }
  }
}

// The inputs above are worth something only if the faults they guard against
// change the report: other orders and roundings of the product, and other
// orders and precisions of the difference sum.
TEST(ArithmeticInputs, FaultyArithmeticChangesTheReport) {
  const arithmetic_case t = arithmetic_inputs(33, 40, 29, 2);
  auto single_loop = [&](bool reversed, bool fused) {
    dense c(t.a.rows, t.b.cols);
    for (int32_t i = 0; i < c.rows; ++i)
      for (int32_t j = 0; j < c.cols; ++j)
        for (int32_t n = 0; n < t.a.cols; ++n) {
          const int32_t k = reversed ? t.a.cols - 1 - n : n;
          c.at(i, j) = fused ? std::fma(t.a.at(i, k), t.b.at(k, j), c.at(i, j))
                             : c.at(i, j) + t.a.at(i, k) * t.b.at(k, j);
        }
    return c;
  };
  const std::string zero = "Check Result: 0.0\n";
  EXPECT_NE(
      check_line(blocked_abs_diff(single_loop(true, false), t.single, 64)),
      zero);
  EXPECT_NE(
      check_line(blocked_abs_diff(single_loop(false, true), t.single, 64)),
      zero);
  EXPECT_NE(check_line(blocked_abs_diff(t.split, t.single, 64)), zero);
  // The difference sum in float, and in row-major order, for E 7.
  float in_float = 0.0f;
  double row_major = 0.0;
  for (size_t i = 0; i < t.single.v.size(); ++i) {
    const float d = std::fabs(t.single.v[i] - t.split.v[i]);
    in_float += d;
    row_major += double(d);
  }
  const std::string blocked =
      check_line(blocked_abs_diff(t.single, t.split, 7));
  EXPECT_NE(check_line(in_float), blocked);
  EXPECT_NE(check_line(row_major), blocked);
}

TEST_P(EndToEnd, NamesAndNumbersAreReadAsTheyCome) {
  const product_inputs in = integer_inputs(12, 12, 12);
  write_inputs(dir, "0064", in);
  write_inputs(dir, "x", in);
  expect_report(run({"0064", "2", "4"}), "Check Result: 0.0\n");
  expect_report(run({"x", "4abc", " 5"}), "Check Result: 0.0\n");
  // thread_num "abc" is 0: no worker runs and C stays zero. (A run without
  // workers once did pointer arithmetic on an empty vector in vantor_blas;
  // the clang UndefinedBehaviorSanitizer pass runs these cases too.)
  expect_report(run({"x", "abc", "5"}),
                check_line(blocked_abs_diff(dense(12, 12), in.c, 5)));
  expect_report(run({"x", "0", "3"}),
                check_line(blocked_abs_diff(dense(12, 12), in.c, 3)));
  // Names of any length, through folders.
  const std::string deep(200, 'd');
  for (const char* p : {"a", "b", "c"}) mkdir(dir.file(p + deep).c_str(), 0755);
  write_inputs(dir, deep + "/" + std::string(120, 'n'), in);
  expect_report(run({deep + "/" + std::string(120, 'n'), "1", "4"}),
                "Check Result: 0.0\n");
}

TEST_P(EndToEnd, EmptyFilesAreEmptyMatrices) {
  for (const char* name : {"a0.matrix", "b0.matrix", "c0.matrix"})
    write_bytes(dir.file(name), {});
  expect_report(run({"0", "2", "4"}), "Check Result: 0.0\n");
}

struct failure_case {
  const char* name;
  std::function<void(const temp_dir&)> plant;  // after good inputs "5"
  std::vector<std::string> args;
  int status;
  std::string message;
};

TEST_P(EndToEnd, FailuresAreReportedNotCrashed) {
  const std::vector<failure_case> cases = {
      {"missing file",
       [](const temp_dir& d) { unlink(d.file("b5.matrix").c_str()); },
       {"5", "1", "4"},
       exit_bad_input,
       "b5.matrix: cannot open: No such file"},
      {"directory",
       [](const temp_dir& d) {
         unlink(d.file("a5.matrix").c_str());
         mkdir(d.file("a5.matrix").c_str(), 0755);
       },
       {"5", "1", "4"},
       exit_bad_input,
       "a5.matrix: cannot open: is a directory"},
      {"partial header",
       [](const temp_dir& d) {
         write_bytes(d.file("c5.matrix"), {5, 0, 0});
       },
       {"5", "1", "4"},
       exit_bad_input,
       "c5.matrix: the file holds 3 bytes"},
      {"negative width",
       [](const temp_dir& d) {
         write_bytes(d.file("a5.matrix"), header_bytes(-5, 5, 0));
       },
       {"5", "1", "4"},
       exit_bad_input,
       "a5.matrix: the header gives a negative size"},
      {"lying header",
       [](const temp_dir& d) {
         write_bytes(d.file("b5.matrix"), header_bytes(1 << 20, 1 << 20, 3));
       },
       {"5", "1", "4"},
       exit_bad_input,
       "b5.matrix: the header gives 1048576 x 1048576"},
      {"short file",
       [](const temp_dir& d) {
         write_bytes(d.file("c5.matrix"), header_bytes(5, 5, 24));
       },
       {"5", "1", "4"},
       exit_bad_input,
       "but the file holds 104 bytes"},
      {"inner dimensions differ",
       [](const temp_dir& d) {
         write_matrix_file(d.file("b5.matrix"), dense(4, 5));
       },
       {"5", "2", "4"},
       exit_shape_mismatch,
       "A a5.matrix is 5 x 5, B b5.matrix is 4 x 5, reference c5.matrix is 5 x "
       "5"},
      {"reference of another size",
       [](const temp_dir& d) {
         write_matrix_file(d.file("c5.matrix"), dense(5, 6));
       },
       {"5", "0", "4"},
       exit_shape_mismatch,
       "reference c5.matrix is 5 x 6"},
      {"block width 0",
       nullptr,
       {"5", "1", "0"},
       exit_bad_arguments,
       "each_block_width is 0; it must be 1 or more"},
      {"block width negative",
       nullptr,
       {"5", "1", "-4"},
       exit_bad_arguments,
       "each_block_width is -4"},
      {"negative thread_num",
       nullptr,
       {"5", "-1", "4"},
       exit_bad_arguments,
       "thread_num is -1; it must be 0 or more"},
  };
  for (const failure_case& t : cases) {
    SCOPED_TRACE(t.name);
    temp_dir case_dir;
    product_inputs in = integer_inputs(5, 5, 5);
    write_inputs(case_dir, "5", in);
    if (t.plant) t.plant(case_dir);
    run_result r = run_program(GetParam().path, t.args, case_dir.path);
    expect_failure(r, GetParam().name, t.status, t.message);
  }
}

// Under an address-space limit, a worker that cannot start and a matrix that
// cannot be allocated end in a clean error, every started worker joined.
TEST_P(EndToEnd, ResourceExhaustionIsReported) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot start under RLIMIT_AS";
  write_inputs(dir, "8", integer_inputs(8, 8, 8));
  run_result r = run_program(GetParam().path, {"8", "20000", "4"}, dir.path,
                             120, nullptr, 1ull << 30);
  if (r.status == 0) {
    expect_report(r, "Check Result: 0.0\n");
  } else {
    expect_failure(r, GetParam().name, exit_no_resources,
                   "cannot start worker");
    EXPECT_NE(r.err.find("workers were joined"), std::string::npos);
  }

  // 4096 x 4096 elements (64 MiB, sparse on disk) under a 48 MiB limit.
  const std::string big = dir.file("abig.matrix");
  write_bytes(big, header_bytes(4096, 4096, 0));
  ASSERT_EQ(truncate(big.c_str(), 8 + 4 * 4096 * 4096), 0);
  r = run_program(GetParam().path, {"big", "1", "64"}, dir.path, 120, nullptr,
                  48ull << 20);
  expect_failure(r, GetParam().name, exit_no_resources,
                 "abig.matrix: cannot allocate");
}

INSTANTIATE_TEST_SUITE_P(Programs, EndToEnd, ::testing::ValuesIn(programs),
                         [](const auto& info) { return info.param.name; });

}  // namespace
