// SPDX-License-Identifier: BSD-3-Clause
// The reference kernels bound as programs, each by one line like every
// program, beside the programs of their arithmetic: on the same files and
// arguments, vantor_reference_single prints what vantor_sse and vantor_micro
// print and vantor_reference_split what vantor_split prints, byte for byte
// (the time line aside), with the same standard error (the program's name
// aside) and the same exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

struct program_pair {
  const char* name;       // e.g. "sse"
  const char* reference;  // the reference program's path
  const char* program;    // the path of the program of its arithmetic
  bool single;            // the single-precision arithmetic, else split
};

void PrintTo(const program_pair& p, std::ostream* out) { *out << p.name; }

const program_pair pairs[] = {
    {"sse", VANTOR_REFERENCE_SINGLE_PATH, VANTOR_SSE_PATH, true},
    {"micro", VANTOR_REFERENCE_SINGLE_PATH, VANTOR_MICRO_PATH, true},
    {"split", VANTOR_REFERENCE_SPLIT_PATH, VANTOR_SPLIT_PATH, false},
};

std::string base_name_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Standard output without its time line, standard error with the program's
// name at the start of each line replaced by "PROGRAM".
std::string report_without_time(const std::string& out) {
  const size_t end = out.find('\n');
  if (end == std::string::npos || !is_time_line(out.substr(end + 1)))
    return out;
  return out.substr(0, end + 1);
}

std::string unnamed(const std::string& err, const std::string& program) {
  std::string text;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(at, end - at);
    if (line.rfind(program + ": ", 0) == 0)
      line = "PROGRAM" + line.substr(program.size());
    text += line;
    at = end;
  }
  return text;
}

class ReferenceProgram : public ::testing::TestWithParam<program_pair> {
 protected:
  // Runs both programs with `args` in the folder and requires the same
  // status, the same report and the same message; returns the program's run.
  run_result expect_same(const std::vector<std::string>& args) {
    const program_pair& p = GetParam();
    const run_result want = run_program(p.program, args, dir.path);
    const run_result got = run_program(p.reference, args, dir.path);
    std::string label;
    for (const std::string& a : args) label += " " + a;
    EXPECT_FALSE(want.timed_out || got.timed_out) << label;
    EXPECT_EQ(got.status, want.status) << label << ": " << got.err;
    EXPECT_EQ(report_without_time(got.out), report_without_time(want.out))
        << label;
    EXPECT_EQ(unnamed(got.err, base_name_of(p.reference)),
              unnamed(want.err, base_name_of(p.program)))
        << label;
    return want;
  }
  temp_dir dir;
};

// Products that differ between the two arithmetics, against the reference of
// each: 0.0 against the program's own, the same large sum digit for digit
// against the other, for widths that do and do not divide the extents.
TEST_P(ReferenceProgram, SameReportOnEveryInput) {
  const operand_pair p = cancelling_operands(33, 40, 29, 7);
  const dense single = reference_single(p.a, p.b);
  const dense split = reference_split(p.a, p.b);
  write_inputs(dir, "own",
               product_inputs{p.a, p.b, GetParam().single ? single : split});
  write_inputs(dir, "other",
               product_inputs{p.a, p.b, GetParam().single ? split : single});
  write_inputs(dir, "int", integer_inputs(37, 29, 41));
  for (const char* width : {"1", "4", "7", "16", "64"}) {
    for (const char* threads : {"1", "3"}) {
      expect_report(expect_same({"own", threads, width}),
                    "Check Result: 0.0\n");
      const run_result other = expect_same({"other", threads, width});
      EXPECT_EQ(other.status, 0);
      EXPECT_NE(report_without_time(other.out), "Check Result: 0.0\n");
      expect_same({"int", threads, width});
    }
  }
  // No workers: C stays zero, the sum is that of |R|.
  expect_same({"own", "0", "8"});
}

// The usage text, refused arguments, missing and malformed files and
// matrices that do not fit together end the same way in both.
TEST_P(ReferenceProgram, SameFailures) {
  write_inputs(dir, "5", integer_inputs(5, 5, 5));
  write_inputs(dir, "wide",
               product_inputs{integer_matrix(5, 5, 1), integer_matrix(4, 5, 2),
                              integer_matrix(5, 5, 3)});
  write_matrix_file(dir.file("aodd.matrix"), integer_matrix(3, 3, 1));
  write_bytes(dir.file("bodd.matrix"), header_bytes(3, 3, 2));
  write_matrix_file(dir.file("codd.matrix"), integer_matrix(3, 3, 1));
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"5"},
      {"5", "1", "2", "3"},
      {"5", "-1", "2"},
      {"5", "1", "0"},
      {"5", "x", "y"},
      {"missing", "1", "4"},
      {"wide", "2", "4"},
      {"odd", "1", "2"},
  };
  for (const auto& args : runs) expect_same(args);
}

INSTANTIATE_TEST_SUITE_P(Programs, ReferenceProgram, ::testing::ValuesIn(pairs),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
