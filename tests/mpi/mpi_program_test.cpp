// SPDX-License-Identifier: BSD-3-Clause
// Runs vantor_mpi under mpirun on real files beside vantor_sse: the printed
// check, the usage text, and failures seen by one rank only.
#include "mpi_runs.h"

namespace {

class MpiProgram : public MpirunTest {
 protected:
  MpiProgram() : MpirunTest(VANTOR_MPI_PATH, "vantor_mpi") {}
};

TEST_F(MpiProgram, CheckEqualsVantorSseForEveryRankCountAndGrid) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  write_rounding_inputs(dir, "odd", 45, 31, 27);
  write_rounding_inputs(dir, "tall", 130, 20, 10);
  // Widths that divide N and that do not; 0, 1 and 3 workers; more ranks
  // than block rows ("odd" with 40, "tall" with 100: two block rows).
  const std::vector<std::vector<std::string>> runs = {
      {"64", "3", "16"}, {"64", "0", "7"},   {"odd", "1", "8"},
      {"odd", "3", "5"}, {"odd", "3", "40"}, {"tall", "3", "100"},
      {"tall", "0", "9"}};
  for (const auto& args : runs) {
    const run_result sse = run_program(VANTOR_SSE_PATH, args, dir.path);
    ASSERT_EQ(sse.status, 0) << sse.err;
    for (int ranks = 1; ranks <= 4; ++ranks) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " on " +
                   std::to_string(ranks) + " ranks");
      const run_result r = mpi(ranks, args);
      ASSERT_FALSE(r.timed_out);
      expect_report(r, first_line(sse.out));
    }
    // Grids other than the squarest: one grid row, one grid column, 3 x 2.
    for (const auto& grid : std::vector<std::pair<int, std::string>>{
             {4, "1x4"}, {4, "4x1"}, {6, "3x2"}, {6, "1x6"}}) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " on grid " +
                   grid.second);
      std::vector<std::string> group = {"-np", std::to_string(grid.first),
                                        VANTOR_MPI_PATH};
      group.insert(group.end(), args.begin(), args.end());
      const run_result r =
          mpi_groups({group}, {"-x", "VANTOR_GRID=" + grid.second});
      ASSERT_FALSE(r.timed_out);
      expect_report(r, first_line(sse.out));
    }
  }
}

// The digest line after the report: the one vantor_sse and vantor_micro
// print, on every grid and rank count; nothing without the variable; ranks
// given different settings are refused.
TEST_F(MpiProgram, DigestEqualsTheBlockProgramsOnEveryGrid) {
  write_rounding_inputs(dir, "odd", 45, 70, 38);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"odd", "2", "8"},
                                             {"odd", "1", "13"}}) {
    const std::vector<std::string> env = {"VANTOR_DIGEST=1"};
    std::vector<std::string> sse_args = env, micro_args = env;
    sse_args.push_back(VANTOR_SSE_PATH);
    micro_args.push_back(VANTOR_MICRO_PATH);
    sse_args.insert(sse_args.end(), args.begin(), args.end());
    micro_args.insert(micro_args.end(), args.begin(), args.end());
    const run_result sse = run_program("/usr/bin/env", sse_args, dir.path);
    const run_result micro = run_program("/usr/bin/env", micro_args, dir.path);
    ASSERT_EQ(sse.status, 0) << sse.err;
    const std::string digest = sse.out.substr(sse.out.rfind("Digest: "));
    ASSERT_EQ(digest.size(), 25u) << sse.out;
    EXPECT_EQ(micro.out.substr(micro.out.rfind("Digest: ")), digest);
    for (const auto& grid : std::vector<std::pair<int, std::string>>{
             {4, "1x4"}, {4, "2x2"}, {4, "4x1"}, {3, "3x1"}, {1, "1x1"}}) {
      SCOPED_TRACE(args[1] + " workers, width " + args[2] + ", grid " +
                   grid.second);
      std::vector<std::string> group = {"-np", std::to_string(grid.first),
                                        VANTOR_MPI_PATH};
      group.insert(group.end(), args.begin(), args.end());
      const run_result r = mpi_groups(
          {group}, {"-x", "VANTOR_GRID=" + grid.second, "-x", env[0]});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(first_line(r.out), first_line(sse.out));
      const size_t digest_at = r.out.find('\n', r.out.find('\n') + 1) + 1;
      EXPECT_EQ(r.out.substr(digest_at), digest);
      const run_result plain =
          mpi_groups({group}, {"-x", "VANTOR_GRID=" + grid.second});
      expect_report(plain, first_line(sse.out));
      EXPECT_EQ(plain.out.find("Digest"), std::string::npos) << plain.out;
    }
  }
  expect_one_line(
      mpi(2, {"odd", "2", "8"}, {}, wrapper(1, dir.path, 0, "VANTOR_DIGEST=1")),
      exit_bad_arguments,
      "vantor_mpi: rank 0: rank 1 was given another VANTOR_DIGEST than rank "
      "0");
}

TEST_F(MpiProgram, UsageTextOnceForWrongArgumentCounts) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"64", "1"}, {"64", "1", "4", "x"}}) {
    const run_result r = mpi(3, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(MpiProgram, BadArgumentsAndShapesOneLineFromRankZero) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  expect_one_line(mpi(3, {"64", "-1", "8"}), exit_bad_arguments,
                  "vantor_mpi: rank 0: thread_num is -1");
  expect_one_line(mpi(2, {"64", "1", "0"}), exit_bad_arguments,
                  "rank 0: each_block_width is 0");
  const product_inputs in = integer_inputs(20, 12, 9);
  write_matrix_file(dir.file("aS.matrix"), in.a);
  write_matrix_file(dir.file("bS.matrix"), in.a);
  write_matrix_file(dir.file("cS.matrix"), in.c);
  expect_one_line(mpi(3, {"S", "2", "4"}), exit_shape_mismatch,
                  "rank 0: the matrices do not fit together");
  expect_one_line(mpi(2, {"missing", "2", "4"}), exit_bad_input,
                  "rank 0: amissing.matrix: cannot open");
  // A long N holding a line feed: still one whole line, the reason at its
  // end and the line feed written as an escape.
  const std::string n = "x\ny" + std::string(600, 'z');
  expect_one_line(mpi(2, {n, "2", "4"}), exit_bad_input,
                  "ax\\ny" + std::string(600, 'z') +
                      ".matrix: cannot open: File name too long");
}

TEST_F(MpiProgram, FailureOnOneRankStopsEveryRank) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  temp_dir other;
  // Missing files on rank 2 of 4.
  expect_one_line(mpi(4, {"64", "2", "8"}, {}, wrapper(2, other.path)),
                  exit_bad_input,
                  "vantor_mpi: rank 2: a64.matrix: cannot open");
  // A kernel path that rank 3 of 4 is told to take and does not know.
  expect_one_line(
      mpi(4, {"64", "2", "8"}, {}, wrapper(3, dir.path, 0, "VANTOR_ISA=avx9")),
      exit_bad_arguments, "vantor_mpi: rank 3: ");
  // A of another shape on rank 1 of 3: the headers are not agreed.
  write_inputs(other, "64", integer_inputs(64, 64, 64));
  write_matrix_file(other.file("a64.matrix"), integer_matrix(63, 64, 1));
  expect_one_line(mpi(3, {"64", "2", "8"}, {}, wrapper(1, other.path)),
                  exit_bad_input,
                  "rank 1: a64.matrix holds a 63 x 64 matrix (rows x "
                  "columns) here but a 64 x 64 one on rank 0");
  // A reference cut short on the last rank.
  write_inputs(other, "64", integer_inputs(64, 64, 64));
  std::vector<unsigned char> bytes = matrix_bytes(integer_matrix(64, 64, 2));
  bytes.resize(bytes.size() - 4);
  write_bytes(other.file("c64.matrix"), bytes);
  expect_one_line(mpi(4, {"64", "2", "8"}, {}, wrapper(3, other.path)),
                  exit_bad_input, "rank 3: c64.matrix: the header gives");
  // Task arrays that only rank 1 cannot allocate under its address limit
  // (a sanitizer runtime cannot start under one at all).
  if (!sanitized_build())
    expect_one_line(
        mpi(2, {"64", "20000000", "8"}, {}, wrapper(1, dir.path, 1200 * 1024)),
        exit_no_resources,
        "rank 1: cannot allocate the task and handle arrays");
}

}  // namespace
