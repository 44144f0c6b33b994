// SPDX-License-Identifier: BSD-3-Clause
// Faults of the block programs found by hand, end to end on every program of
// the table: output that cannot be written, address-space limits that meet
// many small blocks, and messages that must stay one line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "programs.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

class Faults : public ::testing::TestWithParam<program_entry> {
 protected:
  const char* name() const { return GetParam().name; }
  const char* path() const { return GetParam().path; }
};

// A header and no elements on disk: a sparse file of the full length.
void write_sparse(const std::string& path, int32_t width, int32_t height) {
  std::vector<unsigned char> header(8);
  std::memcpy(header.data(), &width, 4);
  std::memcpy(header.data() + 4, &height, 4);
  write_bytes(path, header);
  ASSERT_EQ(truncate(path.c_str(), 8 + 4 * off_t{width} * height), 0);
}

TEST_P(Faults, OutputThatCannotBeWrittenEndsWithStatus6) {
  temp_dir dir;
  write_inputs(dir, "6", integer_inputs(6, 5, 4));
  struct output_case {
    const char* what;
    std::vector<std::string> args;
    const char* part;
  };
  const output_case cases[] = {
      {"usage", {}, "cannot write the usage text"},
      {"report", {"6", "2", "3"}, "cannot write the report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_result piped = run_into_broken_pipe(path(), c.args, dir.path);
    expect_failure(piped, name(), 6, c.part);
    run_options full;
    full.stdout_path = "/dev/full";
    run_result on_full = run_program_with(path(), c.args, dir.path, full);
    expect_failure(on_full, name(), 6, c.part);
  }
}

// Every step that can refuse, on a case it refuses: its status and exactly
// one line on standard error, however many steps the failure passes through
// on its way to the top.
TEST_P(Faults, EveryFailureIsOneLine) {
  temp_dir dir;
  write_inputs(dir, "6", integer_inputs(6, 5, 4));
  write_inputs(dir, "m", integer_inputs(6, 5, 4));
  write_bytes(dir.file("bm.matrix"), {1, 2, 3});
  write_inputs(dir, "s", integer_inputs(6, 5, 4));
  write_matrix_file(dir.file("cs.matrix"), dense(5, 4));
  write_inputs(dir, "wide", integer_inputs(1, 1, 1));
  write_sparse(dir.file("awide.matrix"), 65536, 32769);
  write_inputs(dir, "big", integer_inputs(1, 1, 1));
  write_sparse(dir.file("abig.matrix"), 4096, 4096);
  const bool micro = std::string(name()) == "vantor_micro";
  struct failure_case {
    const char* what;
    const char* limits;  // shell commands before the program, or null
    std::vector<std::string> args;
    int status;
    const char* part;
  };
  std::vector<failure_case> cases = {
      {"thread_num", nullptr, {"6", "-1", "3"}, 2, "thread_num is -1"},
      {"each_block_width",
       nullptr,
       {"6", "2", "0"},
       2,
       "each_block_width is 0"},
      {"missing file",
       nullptr,
       {"9", "1", "3"},
       3,
       "a9.matrix: cannot open: No such file or directory"},
      {"malformed file",
       nullptr,
       {"m", "1", "3"},
       3,
       "bm.matrix: the file holds 3 bytes, less than its 8-byte header"},
      {"beyond 32-bit indexing",
       nullptr,
       {"wide", "1", "1"},
       3,
       "awide.matrix: a 65536 x 32769 matrix cut into blocks of 1 needs "
       "2147549184 blocks"},
      {"shapes",
       nullptr,
       {"s", "1", "3"},
       4,
       "the matrices do not fit together"},
  };
  if (micro)
    cases.push_back({"kernel path",
                     "export VANTOR_ISA=none",
                     {"6", "1", "3"},
                     2,
                     "VANTOR_ISA"});
  if (!sanitized_build()) {
    cases.push_back({"task arrays",
                     "ulimit -v 1000000",
                     {"6", "2147483647", "3"},
                     5,
                     "cannot allocate the task and handle arrays"});
    cases.push_back({"blocks",
                     "ulimit -v 49152",
                     {"big", "1", "64"},
                     5,
                     "abig.matrix: cannot allocate"});
    cases.push_back({"workers",
                     "ulimit -v 262144",
                     {"6", "100000", "3"},
                     5,
                     "cannot start worker"});
  }
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    const run_result r = c.limits == nullptr
                             ? run_program(path(), c.args, dir.path)
                             : run_limited(c.limits, path(), c.args, dir.path);
    expect_failure(r, name(), c.status, c.part);
  }
}

// Every program but vantor_mpi, every text it writes to standard output: a
// closed pipe, a full device and a closed descriptor each end with status 6
// and one line naming what could not be written.
TEST(OutputFailures, EveryProgramEndsWithStatus6AndOneLine) {
  temp_dir dir;
  write_inputs(dir, "6", integer_inputs(6, 5, 4));
  struct output_case {
    std::string program;
    std::string path;
    std::vector<std::string> args;
    const char* part;
  };
  std::vector<output_case> cases;
  for (const program_entry& p : programs) {
    cases.push_back({p.name, p.path, {}, "cannot write the usage text"});
    cases.push_back(
        {p.name, p.path, {"6", "2", "3"}, "cannot write the report"});
  }
#ifdef VANTOR_GEN_PATH
  cases.push_back({"vantor_gen",
                   VANTOR_GEN_PATH,
                   {"--help"},
                   "cannot write the help text"});
  cases.push_back({"vantor_gen",
                   VANTOR_GEN_PATH,
                   {"--version"},
                   "cannot write the version"});
#endif
#ifdef VANTOR_PEAK_PATH
  cases.push_back(
      {"vantor_peak", VANTOR_PEAK_PATH, {"1"}, "cannot write the results"});
#endif
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
    expect_failure(run_into_broken_pipe(c.path, c.args, dir.path),
                   c.program.c_str(), 6, c.part);
    run_options full;
    full.stdout_path = "/dev/full";
    expect_failure(run_program_with(c.path, c.args, dir.path, full),
                   c.program.c_str(), 6, c.part);
    run_options closed;
    closed.close_stdout = true;
    expect_failure(run_program_with(c.path, c.args, dir.path, closed),
                   c.program.c_str(), 6, c.part);
  }
}

// Millions of one-row blocks fill an address-space limit while A or B loads:
// the failure is reported, never an abort from the message's own allocation.
TEST_P(Faults, ManySmallBlocksUnderAnAddressLimitEndWithStatus5) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot run under RLIMIT_AS";
  temp_dir dir;
  write_sparse(dir.file("a25.matrix"), 1 << 25, 1);
  write_sparse(dir.file("b25.matrix"), 1, 1 << 25);
  write_sparse(dir.file("c25.matrix"), 1, 1);
  for (int width = 1; width <= 16; ++width) {
    SCOPED_TRACE("each_block_width " + std::to_string(width));
    run_result r = run_limited("ulimit -v 300000", path(),
                               {"25", "1", std::to_string(width)}, dir.path);
    expect_failure(r, name(), 5, "cannot allocate");
  }
}

// Names are built from N: a long N keeps the reason, control bytes in it are
// escaped so that the message stays one line.
TEST_P(Faults, MessagesAreOneWholeLine) {
  temp_dir dir;
  // 600 bytes of path in folders of 100-byte names that do not exist.
  std::string long_n;
  for (int i = 0; i < 6; ++i) long_n += "/" + std::string(99, char('0' + i));
  run_result r = run_program(path(), {long_n, "1", "4"}, dir.path);
  expect_failure(r, name(), 3, "No such file or directory");
  EXPECT_NE(r.err.find("a" + long_n + ".matrix"), std::string::npos);

  write_inputs(dir, "1\n2", integer_inputs(3, 3, 3));
  write_inputs(dir, "x", integer_inputs(3, 3, 3));
  ASSERT_EQ(
      rename(dir.file("cx.matrix").c_str(), dir.file("c1\n2.matrix").c_str()),
      0);
  write_matrix_file(dir.file("c1\n2.matrix"), dense(2, 2));
  r = run_program(path(), {"1\n2", "1", "4"}, dir.path);
  expect_failure(r, name(), 4, "A a1\\n2.matrix is 3 x 3");
  r = run_program(path(), {"3\t\x1b\\", "1", "4"}, dir.path);
  expect_failure(r, name(), 3, "a3\\t\\x1B\\\\.matrix: cannot open");
}

const program_entry* blas_program() {
  for (const auto& p : programs)
    if (std::string(p.name) == "vantor_blas") return &p;
  return nullptr;
}

// The library's threads get stacks as large as `ulimit -s`; the pool check
// must take the same, or a window of address-space limits passes the check
// and the library waits without end for a thread it cannot start.
TEST(BlasFaults, LargeStacksUnderAnAddressLimitGiveAReportOrStatus5) {
  const program_entry* blas = blas_program();
  if (blas == nullptr) GTEST_SKIP() << "vantor_blas is not built";
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot run under RLIMIT_AS";
  rlimit stack;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  if (geteuid() != 0 && stack.rlim_max != RLIM_INFINITY &&
      stack.rlim_max < (rlim_t{64} << 20))
    GTEST_SKIP() << "the hard stack limit is below 64 MiB";
  temp_dir dir;
  write_inputs(dir, "256", integer_inputs(256, 256, 256));
  bool some_ran = false, some_refused = false;
  for (int limit = 600000; limit <= 800000; limit += 25000) {
    SCOPED_TRACE("ulimit -v " + std::to_string(limit));
    run_result r =
        run_limited("ulimit -s 65536 && ulimit -v " + std::to_string(limit),
                    blas->path, {"256", "4", "16"}, dir.path, 60);
    ASSERT_FALSE(r.timed_out) << "vantor_blas hung";
    if (r.status == 0) {
      some_ran = true;
      expect_report(r, check_line(0.0));
    } else {
      some_refused = true;
      expect_failure(r, blas->name, 5, "cannot start worker");
    }
  }
  EXPECT_TRUE(some_ran);
  EXPECT_TRUE(some_refused);
}

// Processors that cannot be given back after the library loaded would run
// every thread of the library on one processor: not a valid time.
TEST(BlasFaults, ProcessorsThatCannotBeRestoredFailTheRun) {
  const program_entry* blas = blas_program();
  if (blas == nullptr) GTEST_SKIP() << "vantor_blas is not built";
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes must be loaded before a preloaded "
                    "library";
  temp_dir dir;
  write_inputs(dir, "8", integer_inputs(8, 8, 8));
  run_result r = run_limited("export LD_PRELOAD=" FAIL_SETAFFINITY_PATH,
                             blas->path, {"8", "2", "4"}, dir.path, 60);
  expect_failure(r, blas->name, 5,
                 "cannot give the process its processors back: "
                 "sched_setaffinity: Invalid argument");
}

INSTANTIATE_TEST_SUITE_P(Programs, Faults, ::testing::ValuesIn(programs),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
