// SPDX-License-Identifier: BSD-3-Clause
// vantor_mpi when the ranks are not given the same thing, when its output
// cannot be written, when a rank stops answering and when the copies of the
// inputs differ; and the bytes each rank moves, against the formula.
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "mpi_runs.h"
#include "platform/text.h"

namespace {

class MpiFaults : public MpirunTest {
 protected:
  MpiFaults() : MpirunTest(VANTOR_MPI_PATH, "vantor_mpi") {}
};

// "-np 1 vantor_mpi args..."
std::vector<std::string> one_rank(const std::vector<std::string>& args) {
  std::vector<std::string> group = {"-np", "1", VANTOR_MPI_PATH};
  group.insert(group.end(), args.begin(), args.end());
  return group;
}

TEST_F(MpiFaults, RanksGivenDifferentArgumentsEndWithinSeconds) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  write_inputs(dir, "65", integer_inputs(65, 65, 65));
  struct mismatch {
    std::vector<std::vector<std::string>> ranks;
    std::string line;
  };
  const std::vector<mismatch> cases = {
      {{{"64", "2", "16"}, {"64", "2"}},
       "vantor_mpi: rank 0: rank 1 was given 2 arguments, rank 0 3"},
      {{{"64", "2"}, {"64", "2", "16"}},
       "vantor_mpi: rank 0: rank 1 was given 3 arguments, rank 0 2"},
      {{{"64", "2", "16"}, {"64", "2", "8"}},
       "vantor_mpi: rank 0: rank 1 was given each_block_width 8, rank 0 16"},
      {{{"64", "2", "7"}, {"64", "2", "64"}},
       "vantor_mpi: rank 0: rank 1 was given each_block_width 64, rank 0 7"},
      {{{"64", "2", "16"}, {"65", "2", "16"}},
       "vantor_mpi: rank 0: rank 1 was given another N than rank 0"},
      {{{"64", "2", "16"}, {"64", "2", "16"}, {"64", "2", "8"}},
       "vantor_mpi: rank 0: rank 2 was given each_block_width 8, rank 0 16"},
  };
  for (const mismatch& m : cases) {
    std::vector<std::vector<std::string>> groups;
    for (const auto& args : m.ranks) groups.push_back(one_rank(args));
    const auto begin = std::chrono::steady_clock::now();
    const run_result r = mpi_groups(groups, {}, 20);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
    SCOPED_TRACE(m.line);
    expect_one_line(r, exit_bad_arguments, m.line);
    EXPECT_LT(seconds, 15.0);
  }
  // thread_num may differ: the bits are the same.
  const run_result sse =
      run_program(VANTOR_SSE_PATH, {"64", "2", "16"}, dir.path);
  const run_result r =
      mpi_groups({one_rank({"64", "1", "16"}), one_rank({"64", "3", "16"})});
  expect_report(r, first_line(sse.out));
}

TEST_F(MpiFaults, GridAndBoundSettingsAgreedAndChecked) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  expect_one_line(
      mpi(2, {"64", "2", "16"}, {}, wrapper(1, dir.path, 0, "VANTOR_GRID=1x2")),
      exit_bad_arguments,
      "vantor_mpi: rank 0: rank 1 was given another VANTOR_GRID "
      "than rank 0");
  // Exactly PRxPC in decimal digits without a leading 0, PR x PC = R; and
  // a decimal number of seconds above 0 and at most 10^6. Each refusal is
  // one line and status 2, with the setting quoted (escaped) in it (the
  // whole table of strings: mpi_distribution_test).
  for (const std::string grid : {"3x1", "2", "0x2", "1x2x", "x", " 1x2", "1x2 ",
                                 "1x 2", "01x2", "", "4294967297x2", "1x2\n"})
    expect_one_line(
        mpi_groups({{"-np", "2", VANTOR_MPI_PATH, "64", "2", "16"}},
                   {"-x", "VANTOR_GRID=" + grid}),
        exit_bad_arguments,
        "vantor_mpi: rank 0: VANTOR_GRID is \"" + printable(grid) + "\"");
  for (const std::string bound : {"0", "-1", "abc", "5s", " 5", "5 ", "0x10",
                                  "1e3", "inf", "", "1000001", "\n5"})
    expect_one_line(mpi_groups({{"-np", "2", VANTOR_MPI_PATH, "64", "2", "16"}},
                               {"-x", "VANTOR_MPI_TIMEOUT=" + bound}),
                    exit_bad_arguments,
                    "vantor_mpi: rank 0: VANTOR_MPI_TIMEOUT is \"" +
                        printable(bound) + "\"");
  // The documented forms run.
  const run_result sse =
      run_program(VANTOR_SSE_PATH, {"64", "2", "16"}, dir.path);
  for (const std::string bound : {"2.5", "1000000"})
    expect_report(mpi_groups({{"-np", "2", VANTOR_MPI_PATH, "64", "2", "16"}},
                             {"-x", "VANTOR_MPI_TIMEOUT=" + bound}),
                  first_line(sse.out));
  for (const auto& grid :
       std::vector<std::pair<int, std::string>>{{2, "2x1"}, {10, "10x1"}})
    expect_report(mpi_groups({{"-np", std::to_string(grid.first),
                               VANTOR_MPI_PATH, "64", "2", "16"}},
                             {"-x", "VANTOR_GRID=" + grid.second}),
                  first_line(sse.out));
}

// Status 6 and one line, with nothing on standard error from mpirun's own
// success, for the report and for the usage text.
void expect_output_failure(const run_result& r, const std::string& what) {
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, exit_output_failed) << r.err;
  const std::vector<std::string> lines = program_lines(r.err, "vantor_mpi");
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0], "vantor_mpi: rank 0: cannot write the " + what +
                          " to standard output");
}

TEST_F(MpiFaults, OutputFailuresAreStatusSixAloneAndUnderMpirun) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"64", "2", "16"}, "report"}, {{"64", "2"}, "usage text"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.second);
    expect_output_failure(
        run_program(VANTOR_MPI_PATH, run.first, dir.path, 60, "/dev/full"),
        run.second);
    expect_output_failure(
        run_into_broken_pipe(VANTOR_MPI_PATH, run.first, dir.path), run.second);
    std::vector<std::string> tail = {VANTOR_MPI_PATH};
    tail.insert(tail.end(), run.first.begin(), run.first.end());
    expect_output_failure(run_program(MPIRUN_PATH, mpirun_args(2, tail),
                                      dir.path, 60, "/dev/full"),
                          run.second);
    expect_output_failure(
        run_into_broken_pipe(MPIRUN_PATH, mpirun_args(2, tail), dir.path),
        run.second);
  }
}

TEST_F(MpiFaults, BlocksWiderThanTheMatrixRun) {
  write_rounding_inputs(dir, "45", 45, 31, 27);
  const run_result sse =
      run_program(VANTOR_SSE_PATH, {"45", "2", "2147483647"}, dir.path);
  ASSERT_EQ(sse.status, 0) << sse.err;
  expect_report(
      run_program(VANTOR_MPI_PATH, {"45", "2", "2147483647"}, dir.path, 60),
      first_line(sse.out));
  expect_report(mpi(3, {"45", "2", "2147483647"}), first_line(sse.out));
}

// A rank that joined and then never answers ends the job within the bound
// and its grace, with status 7 and one line naming that rank.
TEST_F(MpiFaults, LostRankEndsTheJobWithStatusSeven) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  struct lost_case {
    std::vector<std::vector<std::string>> groups;
    std::string line;
    double most_seconds;
  };
  const std::vector<lost_case> cases = {
      {{{"-np", "2", VANTOR_MPI_PATH, "64", "2", "16"},
        {"-np", "1", STALL_RANK_PATH}},
       "lost contact with rank 2: no progress for 2 s",
       10},
      // Rank 0 lost: the others cannot report; the first of them ends it.
      {{{"-np", "1", STALL_RANK_PATH},
        {"-np", "2", VANTOR_MPI_PATH, "64", "2", "16"}},
       "vantor_mpi: rank 1: lost contact with rank 0: no progress for 2 s",
       20},
  };
  for (const lost_case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto begin = std::chrono::steady_clock::now();
    const run_result r =
        mpi_groups(c.groups, {"-x", "VANTOR_MPI_TIMEOUT=2"}, 60);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
            .count();
    expect_one_line(r, 7, c.line);
    // The program's name once, then the rank that lost contact.
    const std::vector<std::string> lines = program_lines(r.err, "vantor_mpi");
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].rfind("vantor_mpi: rank ", 0), 0u) << lines[0];
    }
    EXPECT_LT(seconds, c.most_seconds);
  }
}

// A rank stopped in the middle of the run (SIGSTOP: its host's link down,
// as the others see it) ends the job the same way, and nothing of it is left.
TEST_F(MpiFaults, RankStoppedDuringTheRunEndsTheJob) {
  // 1600 x 1600 in blocks of 2: a window of several seconds, so that the stop
  // at 3 s falls after the start of MPI and the reads (which the bound does
  // not cover) and before the end of the run.
  write_inputs(dir, "1600", integer_inputs(1600, 1600, 1600));
  const std::string pid_file = dir.file("stopped.pid");
  const std::string path = dir.file("stop.sh");
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then\n"
      << "  '" << VANTOR_MPI_PATH << "' \"$@\" & pid=$!\n"
      << "  echo $pid > '" << pid_file << "'\n"
      << "  trap 'kill -KILL $pid 2>/dev/null' EXIT HUP INT TERM\n"
      << "  sleep 3; kill -STOP $pid; wait $pid; exit $?\n"
      << "fi\nexec '" << VANTOR_MPI_PATH << "' \"$@\"\n";
  out.close();
  chmod(path.c_str(), 0755);
  const auto begin = std::chrono::steady_clock::now();
  const run_result r = mpi_groups({{"-np", "2", path, "1600", "1", "2"}},
                                  {"-x", "VANTOR_MPI_TIMEOUT=2"}, 60);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  expect_one_line(r, 7, "vantor_mpi: rank 0: lost contact with rank 1");
  EXPECT_LT(seconds, 15.0);
  const pid_t stopped = static_cast<pid_t>(std::stol(file_text(pid_file)));
  for (int tries = 0; tries < 50 && kill(stopped, 0) == 0; ++tries)
    usleep(100000);
  EXPECT_NE(kill(stopped, 0), 0) << "the stopped rank is still there";
}

TEST_F(MpiFaults, CopiesOfTheInputsOnEachRank) {
  write_rounding_inputs(dir, "64", 64, 64, 64);
  const run_result sse =
      run_program(VANTOR_SSE_PATH, {"64", "2", "16"}, dir.path);
  ASSERT_EQ(sse.status, 0) << sse.err;
  temp_dir other;
  write_rounding_inputs(other, "64", 64, 64, 64);
  // Rank 2 of 4 reads its own copy: the same bytes run, and no file is left
  // beside either copy.
  expect_report(mpi(4, {"64", "2", "16"}, {}, wrapper(2, other.path)),
                first_line(sse.out));
  const std::set<std::string> inputs = {"a64.matrix", "b64.matrix",
                                        "c64.matrix"};
  EXPECT_EQ(folder_entries(other.path), inputs);
  std::set<std::string> with_wrapper = inputs;
  with_wrapper.insert("wrap.sh");
  EXPECT_EQ(folder_entries(dir.path), with_wrapper);
  // One element changed in rank 2's copy, inside its tile of each matrix
  // (grid 2 x 2, blocks of 16: rank 2 holds rows 32-63 of A, B and the
  // reference, columns 0-31 of each), or inside rank 3's tile of A (rows and
  // columns 32-63), which rank 2 reads again.
  struct change {
    std::string file;
    uint32_t seed;  // write_rounding_inputs's seed of that file
    int32_t row, col;
  };
  for (const change& c : std::vector<change>{{"a64.matrix", 5, 40, 5},
                                             {"b64.matrix", 6, 40, 17},
                                             {"c64.matrix", 7, 63, 31},
                                             {"a64.matrix", 5, 33, 40}}) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.row) + "," +
                 std::to_string(c.col));
    write_rounding_inputs(other, "64", 64, 64, 64);
    dense m = rounding_matrix(64, 64, c.seed);
    m.at(c.row, c.col) += 1.0f;
    write_matrix_file(other.file(c.file), m);
    expect_one_line(mpi(4, {"64", "2", "16"}, {}, wrapper(2, other.path)),
                    exit_bad_input,
                    "vantor_mpi: rank 0: " + c.file + ": rank ");
    const run_result r = mpi(4, {"64", "2", "16"}, {}, wrapper(2, other.path));
    EXPECT_NE(r.err.find("the copies of the inputs differ"), std::string::npos)
        << r.err;
  }
}

// One rank's phase line: its grid place and the bytes it moved.
struct phase_line {
  int rank = -1, rows = 0, cols = 0, row = 0, col = 0;
  double waited = -1, computed = -1;
  long long sent = -1, received = -1;
};

std::vector<phase_line> phase_lines(const std::string& err) {
  std::vector<phase_line> lines;
  for (const std::string& text : program_lines(err, "vantor_mpi")) {
    phase_line p;
    if (std::sscanf(text.c_str(),
                    "vantor_mpi: rank %d: grid %dx%d at (%d, %d): waited %lf "
                    "s for panels, computed %lf s, sent %lld bytes, received "
                    "%lld bytes",
                    &p.rank, &p.rows, &p.cols, &p.row, &p.col, &p.waited,
                    &p.computed, &p.sent, &p.received) == 9)
      lines.push_back(p);
  }
  return lines;
}

int32_t share_size(int32_t count, int32_t part, int32_t parts) {
  const part_range r = part_share(count, part, parts);
  return r.end - r.begin;
}

// Each rank's bytes against the formula of the documentation: with D depth
// blocks, slot S bytes (a block's elements, in 64-byte lines), rank (i, j)
// receives (D - |depth_j|) |rows_i| S of A and (D - |depth_i|) |cols_j| S of
// B, and, as panels go round each grid row and column from their holder,
// passes on every panel but those of the next rank's depth:
// (D - |depth_(j+1) mod pc|) |rows_i| S when pc > 1, and the same for B.
TEST_F(MpiFaults, PhaseTimesAndBytesPerRankFollowTheFormula) {
  write_inputs(dir, "256", integer_inputs(256, 256, 256));
  const int32_t blocks = 8;            // 256 / 32
  const long long slot = 32 * 32 * 4;  // bytes of one 32 x 32 block
  long long received_1x4 = 0;
  long long received_2x2 = 0;
  // 8 blocks over 3 grid rows or columns: shares of 3, 3 and 2.
  for (const std::string grid : {"1x4", "2x2", "4x1", "1x3", "3x1"}) {
    SCOPED_TRACE(grid);
    const int pr = grid[0] - '0';
    const int pc = grid[2] - '0';
    const run_result r = mpi_groups(
        {{"-np", std::to_string(pr * pc), VANTOR_MPI_PATH, "256", "2", "32"}},
        {"-x", "VANTOR_MPI_PHASES=1", "-x", "VANTOR_GRID=" + grid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r.out), "Check Result: 0.0\n");
    const std::vector<phase_line> lines = phase_lines(r.err);
    ASSERT_EQ(lines.size(), static_cast<size_t>(pr * pc)) << r.err;
    long long sent = 0, received = 0;
    for (const phase_line& p : lines) {
      EXPECT_EQ(p.rows, pr);
      EXPECT_EQ(p.cols, pc);
      EXPECT_EQ(p.row * pc + p.col, p.rank);
      EXPECT_GE(p.waited, 0.0);
      EXPECT_GT(p.computed, 0.0);
      const long long rows = share_size(blocks, p.row, pr);
      const long long cols = share_size(blocks, p.col, pc);
      const long long depth_j = share_size(blocks, p.col, pc);
      const long long depth_i = share_size(blocks, p.row, pr);
      const long long next_j = share_size(blocks, (p.col + 1) % pc, pc);
      const long long next_i = share_size(blocks, (p.row + 1) % pr, pr);
      EXPECT_EQ(p.received,
                ((blocks - depth_j) * rows + (blocks - depth_i) * cols) * slot);
      EXPECT_EQ(p.sent, ((pc > 1 ? (blocks - next_j) * rows : 0) +
                         (pr > 1 ? (blocks - next_i) * cols : 0)) *
                            slot);
      sent += p.sent;
      received += p.received;
      if (grid == "1x4") received_1x4 = p.received;
      if (grid == "2x2") received_2x2 = p.received;
    }
    EXPECT_EQ(sent, received);
  }
  EXPECT_LT(received_2x2, received_1x4);
}

}  // namespace
