// SPDX-License-Identifier: BSD-3-Clause
// Runs vantor_mpi under mpirun on real files beside vantor_sse: the printed
// check, the usage text, and failures seen by one rank only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "driver/driver.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

const std::string usage(usage_text, usage_text_size);

// mpirun with the options a test run needs here (contract of the scripts):
// root allowed when running as root, more ranks than cores, no binding.
std::vector<std::string> mpirun_args(int ranks,
                                     const std::vector<std::string>& tail) {
  std::vector<std::string> args;
  if (geteuid() == 0) args.push_back("--allow-run-as-root");
  args.insert(args.end(), {"--oversubscribe", "--bind-to", "none", "-np",
                           std::to_string(ranks)});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// The program's own lines on standard error (mpirun adds a banner of its own
// when a rank ends with a status other than 0).
std::vector<std::string> program_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("vantor_mpi:", 0) == 0) lines.push_back(line);
  return lines;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

class MpiProgram : public ::testing::Test {
 protected:
  run_result mpi(int ranks, const std::vector<std::string>& tail,
                 const std::string& program = VANTOR_MPI_PATH) {
    std::vector<std::string> rest = {program};
    rest.insert(rest.end(), tail.begin(), tail.end());
    return run_program(MPIRUN_PATH, mpirun_args(ranks, rest), dir.path, 60);
  }
  // One failure: mpirun ends with `status` within the time limit, nothing on
  // standard output, exactly one line of the program on standard error.
  void expect_one_line(const run_result& r, int status,
                       const std::string& part) {
    ASSERT_FALSE(r.timed_out) << "the run hung: " << r.err;
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = program_lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
  // A wrapper that starts rank `rank` in `folder`, every other rank in the
  // folder mpirun was started in; `limit_kib` also caps that rank's address
  // space (0: no cap).
  std::string wrapper(int rank, const std::string& folder,
                      unsigned long long limit_kib = 0,
                      const std::string& setting = "") {
    const std::string path = dir.file("wrap.sh");
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "if [ \"$OMPI_COMM_WORLD_RANK\" = " << rank << " ]; then\n"
        << "  cd '" << folder << "' || exit 9\n";
    if (limit_kib != 0) out << "  ulimit -v " << limit_kib << " || exit 9\n";
    if (!setting.empty()) out << "  export " << setting << "\n";
    out << "fi\nexec '" << VANTOR_MPI_PATH << "' \"$@\"\n";
    out.close();
    chmod(path.c_str(), 0755);
    return path;
  }
  temp_dir dir;
};

// Inputs whose products and sums round, and a reference that is not their
// product, so that the check is far from 0.
void write_rounding_inputs(const temp_dir& dir, const std::string& stem,
                           int32_t rows, int32_t inner, int32_t cols) {
  write_matrix_file(dir.file("a" + stem + ".matrix"),
                    rounding_matrix(rows, inner, 5));
  write_matrix_file(dir.file("b" + stem + ".matrix"),
                    rounding_matrix(inner, cols, 6));
  write_matrix_file(dir.file("c" + stem + ".matrix"),
                    rounding_matrix(rows, cols, 7));
}

TEST_F(MpiProgram, CheckEqualsVantorSseForEveryRankCount) {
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
  }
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
  expect_one_line(mpi(4, {"64", "2", "8"}, wrapper(2, other.path)),
                  exit_bad_input,
                  "vantor_mpi: rank 2: a64.matrix: cannot open");
  // A kernel path that rank 3 of 4 is told to take and does not know.
  expect_one_line(
      mpi(4, {"64", "2", "8"}, wrapper(3, dir.path, 0, "VANTOR_ISA=avx9")),
      exit_bad_arguments, "vantor_mpi: rank 3: ");
  // A of another shape on rank 1 of 3: the headers are not agreed.
  write_inputs(other, "64", integer_inputs(64, 64, 64));
  write_matrix_file(other.file("a64.matrix"), integer_matrix(63, 64, 1));
  expect_one_line(mpi(3, {"64", "2", "8"}, wrapper(1, other.path)),
                  exit_bad_input,
                  "rank 1: a64.matrix holds a 63 x 64 matrix (rows x "
                  "columns) here but a 64 x 64 one on rank 0");
  // A reference cut short on the last rank.
  write_inputs(other, "64", integer_inputs(64, 64, 64));
  std::vector<unsigned char> bytes = matrix_bytes(integer_matrix(64, 64, 2));
  bytes.resize(bytes.size() - 4);
  write_bytes(other.file("c64.matrix"), bytes);
  expect_one_line(mpi(4, {"64", "2", "8"}, wrapper(3, other.path)),
                  exit_bad_input, "rank 3: c64.matrix: the header gives");
  // Task arrays that only rank 1 cannot allocate under its address limit
  // (a sanitizer runtime cannot start under one at all).
  if (!sanitized_build())
    expect_one_line(
        mpi(2, {"64", "20000000", "8"}, wrapper(1, dir.path, 1200 * 1024)),
        exit_no_resources,
        "rank 1: cannot allocate the task and handle arrays");
}

}  // namespace
