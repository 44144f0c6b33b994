// SPDX-License-Identifier: BSD-3-Clause
// vantor_micro against vantor_sse: on the same files, with VANTOR_ISA set to
// each path this host supports, the same check line for several shapes,
// widths and thread counts; and VANTOR_ISA values that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

const std::string micro = VANTOR_MICRO_PATH;
const std::string sse = VANTOR_SSE_PATH;

// Values whose products and sums round, scaled so that every element of the
// product is large against one unit: a result that differs from the plain
// loop's in any bit of a large element shows in the check line.
dense scaled(int32_t rows, int32_t cols, uint32_t seed) {
  dense m = rounding_matrix(rows, cols, seed);
  for (float& x : m.v) x = std::ldexp(x, 14);
  return m;
}

run_result run_with_isa(const std::string& program, const std::string& isa,
                        const std::vector<std::string>& args,
                        const std::string& cwd) {
  std::vector<std::string> env_args = {"VANTOR_ISA=" + isa, program};
  env_args.insert(env_args.end(), args.begin(), args.end());
  return run_program("/usr/bin/env", env_args, cwd);
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

TEST(MicroProgram, PrintsWhatVantorSsePrintsOnEveryPath) {
  temp_dir dir;
  struct shape {
    const char* name;
    int32_t rows, inner, cols;
  };
  const shape shapes[] = {
      {"s", 64, 64, 64}, {"odd", 97, 131, 75}, {"deep", 40, 600, 50}};
  for (const shape& s : shapes) {
    const dense a = scaled(s.rows, s.inner, 1), b = scaled(s.inner, s.cols, 2);
    write_matrix_file(dir.file(std::string("a") + s.name + ".matrix"), a);
    write_matrix_file(dir.file(std::string("b") + s.name + ".matrix"), b);
    // The plain single-precision loop as the reference: both print 0.0.
    write_matrix_file(dir.file(std::string("c") + s.name + ".matrix"),
                      reference_single(a, b));
  }
  const std::vector<std::vector<std::string>> runs = {
      {"s", "1", "64"},     {"s", "3", "16"},     {"s", "4", "7"},
      {"odd", "1", "1"},    {"odd", "2", "13"},   {"odd", "8", "40"},
      {"odd", "3", "1000"}, {"deep", "2", "300"}, {"deep", "5", "257"}};
  for (const auto& args : runs) {
    const std::string label = args[0] + " " + args[1] + " " + args[2];
    const run_result expected = run_program(sse, args, dir.path);
    expect_report(expected, "Check Result: 0.0\n");
    for (int32_t i = 0; i < micro_path_count; ++i) {
      const micro_path_entry& path = *micro_path_table[i];
      if (!path.supported()) continue;
      SCOPED_TRACE(label + " on " + path.name);
      const run_result got = run_with_isa(micro, path.name, args, dir.path);
      expect_report(got, first_line(expected.out));
    }
  }
  // A reference that differs: the same non-zero sum, digit for digit.
  const dense a = scaled(33, 47, 5), b = scaled(47, 29, 6);
  write_inputs(dir, "off", product_inputs{a, b, reference_split(a, b)});
  for (const char* width : {"5", "16", "47"}) {
    const run_result expected = run_program(sse, {"off", "3", width}, dir.path);
    ASSERT_NE(first_line(expected.out), "Check Result: 0.0\n");
    for (int32_t i = 0; i < micro_path_count; ++i) {
      const micro_path_entry& path = *micro_path_table[i];
      if (!path.supported()) continue;
      expect_report(
          run_with_isa(micro, path.name, {"off", "3", width}, dir.path),
          first_line(expected.out));
    }
  }
}

TEST(MicroProgram, RefusesUnknownOrUnsupportedPaths) {
  temp_dir dir;
  write_inputs(dir, "8", integer_inputs(8, 8, 8));
  std::vector<std::string> refused = {"avx", "AVX2", "sse3", "AVX512", "x"};
  for (int32_t i = 0; i < micro_path_count; ++i)
    if (!micro_path_table[i]->supported())
      refused.push_back(micro_path_table[i]->name);
  for (const std::string& isa : refused) {
    SCOPED_TRACE(isa);
    expect_failure(run_with_isa(micro, isa, {"8", "1", "4"}, dir.path),
                   "vantor_micro", 2, "VANTOR_ISA");
  }
  // Empty is the same as unset; the usage text needs no path.
  expect_report(run_with_isa(micro, "", {"8", "2", "4"}, dir.path),
                "Check Result: 0.0\n");
  const run_result usage = run_with_isa(micro, "x", {}, dir.path);
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.err, "");
}

// VANTOR_SCHEDULE: tiles, strips, guided and auto print what rows prints, on
// every path; an empty value is auto; any other value is one line and exit
// status 2.
TEST(MicroProgram, SchedulesPrintTheSameOrAreRefused) {
  temp_dir dir;
  const dense a = scaled(97, 131, 3), b = scaled(131, 75, 4);
  write_inputs(dir, "odd", product_inputs{a, b, reference_split(a, b)});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"odd", "1", "16"}, {"odd", "4", "13"}, {"odd", "7", "40"}}) {
    const run_result expected = run_program(sse, args, dir.path);
    for (const char* schedule :
         {"VANTOR_SCHEDULE=tiles", "VANTOR_SCHEDULE=strips",
          "VANTOR_SCHEDULE=guided", "VANTOR_SCHEDULE=auto",
          "VANTOR_SCHEDULE=", "VANTOR_SCHEDULE=rows"}) {
      std::vector<std::string> env_args = {schedule, micro};
      env_args.insert(env_args.end(), args.begin(), args.end());
      expect_report(run_program("/usr/bin/env", env_args, dir.path),
                    first_line(expected.out));
    }
  }
  for (const char* schedule :
       {"VANTOR_SCHEDULE=tile", "VANTOR_SCHEDULE=ROWS", "VANTOR_SCHEDULE=x",
        "VANTOR_SCHEDULE=automatic"})
    expect_failure(run_program("/usr/bin/env",
                               {schedule, micro, "odd", "2", "16"}, dir.path),
                   "vantor_micro", 2, "VANTOR_SCHEDULE");
}

// The per-worker workspace is allocated before the window; when it cannot
// be, one line and exit 5.
TEST(MicroProgram, WorkspaceThatCannotBeAllocatedIsExitFive) {
  if (sanitized_build())
    GTEST_SKIP() << "address-space limits need a plain build";
  temp_dir dir;
  write_inputs(dir, "256", integer_inputs(256, 256, 256));
  run_options options;
  options.address_space_limit = 1ull << 30;
  // 20000 workers, each with about half a megabyte of workspace.
  expect_failure(
      run_program_with(micro, {"256", "20000", "256"}, dir.path, options),
      "vantor_micro", 5, "workspace");
}

}  // namespace
