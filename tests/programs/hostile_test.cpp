// SPDX-License-Identifier: BSD-3-Clause
// Hostile inputs and resource faults, end to end: every program is run on
// files and in conditions that a user or the system can hand it. Each case
// ends in either a correct report or one clear line on standard error with a
// non-zero exit status and nothing on standard output; none crashes or hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <thread>

#include "driver/driver.h"
#include "programs.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

constexpr double fifo_timeout_seconds = 20;

// Reads the number that follows `label` in `text`; -1 when there is none.
long long number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const size_t begin = at + label.size();
  const size_t end = skip_digits(text, begin);
  return end == begin ? -1 : std::stoll(text.substr(begin, end - begin));
}

// A header and no elements on disk: a sparse file of the full length.
void write_sparse_matrix(const std::string& path, int32_t width,
                         int32_t height) {
  write_bytes(path, header_bytes(width, height));
  ASSERT_EQ(truncate(path.c_str(), 8 + 4 * off_t{width} * height), 0);
}

class Hostile : public ::testing::TestWithParam<program_entry> {
 protected:
  const char* name() const { return GetParam().name; }
  run_result run(const std::vector<std::string>& args,
                 run_options options = {}) {
    return run_program_with(GetParam().path, args, dir.path, options);
  }
  temp_dir dir;
};

// Inputs that are not regular files are refused at once, without reading
// (a FIFO without a writer must not block, a device never ends).
TEST_P(Hostile, InputsThatAreNotFilesAreRefused) {
  struct special_input {
    const char* name;
    const char* file;  // which input is replaced
    std::function<void(const std::string&)> make;
    std::string message;
  };
  const std::vector<special_input> cases = {
      {"FIFO", "b5.matrix",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "b5.matrix: cannot open: not a regular file"},
      {"link to /dev/zero", "a5.matrix",
       [](const std::string& p) {
         ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
       },
       "a5.matrix: cannot open: not a regular file"},
      {"link to /dev/urandom", "c5.matrix",
       [](const std::string& p) {
         ASSERT_EQ(symlink("/dev/urandom", p.c_str()), 0);
       },
       "c5.matrix: cannot open: not a regular file"},
      {"link to a directory", "b5.matrix",
       [](const std::string& p) { ASSERT_EQ(symlink("/", p.c_str()), 0); },
       "b5.matrix: cannot open: is a directory"},
      {"dangling link", "a5.matrix",
       [](const std::string& p) {
         ASSERT_EQ(symlink("no-such-target", p.c_str()), 0);
       },
       "a5.matrix: cannot open: No such file or directory"},
      {"link to itself", "c5.matrix",
       [](const std::string& p) {
         ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0);
       },
       "c5.matrix: cannot open: Too many levels of symbolic links"},
  };
  for (const special_input& t : cases) {
    SCOPED_TRACE(t.name);
    temp_dir case_dir;
    write_inputs(case_dir, "5", integer_inputs(5, 5, 5));
    const std::string path = case_dir.file(t.file);
    ASSERT_EQ(unlink(path.c_str()), 0);
    t.make(path);
    run_options options;
    options.timeout_seconds = fifo_timeout_seconds;
    run_result r = run_program_with(GetParam().path, {"5", "2", "4"},
                                    case_dir.path, options);
    expect_failure(r, name(), exit_bad_input, t.message);
  }
}

// Inputs that are regular files whose size is not what they hold (those of
// /proc give 0 bytes, those of /sys a page) are refused with the name of the
// first, never run as empty matrices: three links to /proc/version would
// otherwise be three 0 x 0 matrices and "Check Result: 0.0".
TEST_P(Hostile, FilesWhoseSizeIsNotTheirContentAreRefused) {
  struct size_case {
    const char* name;
    std::vector<const char*> files;  // the inputs replaced by a link
    const char* target;
    std::string message;
  };
  const std::vector<size_case> cases = {
      {"all three on /proc",
       {"a5.matrix", "b5.matrix", "c5.matrix"},
       "/proc/version",
       "a5.matrix: its size is given as 0 bytes but it holds data"},
      {"the reference on /proc",
       {"c5.matrix"},
       "/proc/self/status",
       "c5.matrix: its size is given as 0 bytes but it holds data"},
      {"A on /sys",
       {"a5.matrix"},
       "/sys/devices/system/cpu/online",
       "a5.matrix: the file ended or failed within its 8-byte header"},
  };
  for (const size_case& t : cases) {
    SCOPED_TRACE(t.name);
    if (access(t.target, R_OK) != 0) continue;  // no such file here
    temp_dir case_dir;
    write_inputs(case_dir, "5", integer_inputs(5, 5, 5));
    for (const char* file : t.files) {
      const std::string path = case_dir.file(file);
      ASSERT_EQ(unlink(path.c_str()), 0);
      ASSERT_EQ(symlink(t.target, path.c_str()), 0);
    }
    run_result r =
        run_program_with(GetParam().path, {"5", "2", "4"}, case_dir.path, {});
    expect_failure(r, name(), exit_bad_input, t.message);
  }
}

// A file that the user may not read. As root every file is readable, so the
// program then runs as user nobody (65534) in a folder of /tmp that it may
// enter, holding everything it needs: the inputs, a copy of the program (the
// build tree may be closed to other users) and of any sanitizer suppressions.
TEST_P(Hostile, UnreadableFileIsRefused) {
  const bool as_root = geteuid() == 0;
  temp_dir shared = as_root ? temp_dir("/tmp") : temp_dir();
  write_inputs(shared, "5", integer_inputs(5, 5, 5));
  ASSERT_EQ(chmod(shared.file("b5.matrix").c_str(), 0), 0);
  run_options options;
  std::string program = GetParam().path;
  if (as_root) {
    options.user_id = 65534;
    ASSERT_EQ(chmod(shared.path.c_str(), 0755), 0);
    // A copy of the program in the folder: the build tree may be closed to
    // other users.
    program = shared.file(name());
    std::filesystem::copy_file(GetParam().path, program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  } else if (access(shared.file("b5.matrix").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user reads files without read permission";
  }
  run_result r =
      run_program_with(program, {"5", "1", "4"}, shared.path, options);
  ASSERT_NE(r.status, 125) << "cannot switch to user 65534";
  if (r.status == 126)
    GTEST_SKIP() << "user 65534 cannot enter " << shared.path
                 << ": a folder above it is closed to other users";
  expect_failure(r, name(), exit_bad_input,
                 "b5.matrix: cannot open: Permission denied");
}

// A report that cannot be written is not a completed run.
TEST_P(Hostile, UnwritableOutputIsNotSuccess) {
  write_inputs(dir, "7", integer_inputs(7, 6, 5));
  run_options full;
  full.stdout_path = "/dev/full";
  run_result r = run({"7", "2", "3"}, full);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, exit_output_failed) << r.err;
  EXPECT_EQ(r.err, std::string(name()) +
                       ": cannot write the report to standard output\n");

  run_options closed;
  closed.close_stdout = true;
  r = run({"7", "2", "3"}, closed);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, exit_output_failed) << r.err;
  EXPECT_EQ(r.err, std::string(name()) +
                       ": cannot write the report to standard output\n");
}

// Address-space limits below what one matrix needs: the message names the
// matrix that could not be allocated. (The first operand is covered by the
// end-to-end suite; these are the second, the reference and the result.)
TEST_P(Hostile, MatrixBeyondTheMemoryLimitIsNamed) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot start under RLIMIT_AS";
  // B 4096 x 4096 (64 MiB) after a 1 x 4096 A.
  write_sparse_matrix(dir.file("awide.matrix"), 4096, 1);
  write_sparse_matrix(dir.file("bwide.matrix"), 4096, 4096);
  write_sparse_matrix(dir.file("cwide.matrix"), 4096, 1);
  // The reference 6144 x 6144 (144 MiB) after a 6144 x 1 A and a 1 x 6144 B.
  write_sparse_matrix(dir.file("atall.matrix"), 1, 6144);
  write_sparse_matrix(dir.file("btall.matrix"), 6144, 1);
  write_sparse_matrix(dir.file("ctall.matrix"), 6144, 6144);
  struct limit_case {
    const char* n;
    unsigned long long limit;
    std::string message;
  };
  const std::vector<limit_case> cases = {
      {"wide", 48ull << 20, "bwide.matrix: cannot allocate"},
      {"tall", 48ull << 20, "ctall.matrix: cannot allocate"},
      // The reference fits, the zero-filled result of its size does not,
      // with some 90 MiB to spare for the program's own needs and either way.
      {"tall", 240ull << 20, "result matrix C: cannot allocate"},
  };
  for (const limit_case& t : cases) {
    SCOPED_TRACE(std::string(t.n) + " under " + std::to_string(t.limit >> 20) +
                 " MiB");
    run_options options;
    options.address_space_limit = t.limit;
    expect_failure(run({t.n, "1", "64"}, options), name(), exit_no_resources,
                   t.message);
  }
}

// Elements that are NaN, infinite, subnormal or negative zero under valid
// headers: the report is the one the IEEE-754 arithmetic gives, NaN printed
// as the stream prints it, and subnormal inputs are not read as zero.
TEST_P(Hostile, SpecialValuesGiveTheExactReport) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // k * 2^-130 is subnormal for |k| < 16; times 2^127 it is k / 8, exact.
  auto subnormal = [](int k) { return std::ldexp(float(k), -130); };
  const float big = std::ldexp(1.0f, 127);
  auto make = [](int32_t rows, int32_t cols, std::function<float(int, int)> f) {
    dense m(rows, cols);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < cols; ++c) m.at(r, c) = f(r, c);
    return m;
  };
  const dense tiny = make(6, 5, [&](int r, int c) {
    const int k = (r * 5 + c * 3) % 31 - 15;
    return k == 0 ? (r % 2 == 0 ? -0.0f : 0.0f) : subnormal(k);
  });
  const dense scale = make(5, 7, [&](int r, int c) {
    return (r + c) % 3 == 0 ? (c % 2 == 0 ? -0.0f : 0.0f)
                            : ((r * c) % 2 == 0 ? big : -big);
  });
  const dense small = make(6, 5, [](int r, int c) { return float(r - c); });
  const dense ones =
      make(5, 7, [](int r, int c) { return float(1 + (r + c) % 3); });
  auto with = [](dense m, int32_t r, int32_t c, float v) {
    m.at(r, c) = v;
    return m;
  };
  const dense zeros =
      make(6, 7, [](int r, int c) { return (r + c) % 2 == 0 ? -0.0f : 0.0f; });

  struct value_case {
    const char* name;
    dense a, b, r;  // an empty r stands for the exact product
  };
  const std::vector<value_case> cases = {
      {"subnormal inputs, signed zeros", tiny, scale, zeros},
      {"subnormal inputs against their exact product", tiny, scale, {}},
      {"infinity against a finite reference", with(small, 2, 1, inf), ones,
       reference_split(small, ones)},
      {"infinity against itself", with(small, 4, 0, -inf), ones, {}},
      {"infinity times zero", with(small, 0, 0, inf), with(ones, 0, 3, 0.0f),
       zeros},
      {"NaN in B", small, with(ones, 3, 6, nan), {}},
      {"NaN only in the reference", small, ones,
       with(reference_split(small, ones), 5, 6, nan)},
      {"overflow to infinity", make(6, 5, [&](int, int) { return big; }), ones,
       zeros},
  };
  int index = 0;
  for (const value_case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string n = "v" + std::to_string(index++);
    const dense product_split = reference_split(t.a, t.b);
    const dense product_single = reference_single(t.a, t.b);
    // Both arithmetics agree on these inputs, so the report is known for any
    // program; NaN elements only need to be NaN on both sides.
    for (size_t i = 0; i < product_split.v.size(); ++i) {
      const float x = product_split.v[i], y = product_single.v[i];
      ASSERT_TRUE(float_bits(x) == float_bits(y) ||
                  (std::isnan(x) && std::isnan(y)))
          << "element " << i << ": " << x << " and " << y;
    }
    const dense& r = t.r.v.empty() ? product_split : t.r;
    write_matrix_file(dir.file("a" + n + ".matrix"), t.a);
    write_matrix_file(dir.file("b" + n + ".matrix"), t.b);
    write_matrix_file(dir.file("c" + n + ".matrix"), r);
    for (int32_t E : {1, 3, 64}) {
      SCOPED_TRACE("block width " + std::to_string(E));
      expect_report(run({n, "2", std::to_string(E)}),
                    check_line(blocked_abs_diff(product_split, r, E)));
    }
  }
  // The subnormal inputs make a report that reading them as zero would change.
  EXPECT_GE(blocked_abs_diff(reference_split(tiny, scale), zeros, 4), 1.0);
  EXPECT_EQ(check_line(std::numeric_limits<double>::infinity()),
            "Check Result: inf\n");
  EXPECT_EQ(check_line(std::fabs(std::numeric_limits<double>::quiet_NaN())),
            "Check Result: nan\n");
}

// More workers than the machine has cores, every one with block rows of its
// own: the threaded run the race detector watches.
TEST_P(Hostile, MoreWorkersThanCoresAgree) {
  const int32_t cores =
      static_cast<int32_t>(std::max(2u, std::thread::hardware_concurrency()));
  const int32_t threads = 2 * cores + 1;
  // 2 * threads block rows of 4 (the last one of 3): chunk 2 for everyone.
  write_inputs(dir, "w", integer_inputs(8 * threads - 1, 37, 29));
  for (int32_t t : {cores + 1, threads}) {
    SCOPED_TRACE(std::to_string(t) + " workers");
    expect_report(run({"w", std::to_string(t), "4"}), "Check Result: 0.0\n");
  }
}

// One small run of each program under valgrind's memcheck: any read of
// uninitialised block storage or stray access fails it.
TEST_P(Hostile, MemcheckFindsNoError) {
  if (sanitized_build())
    GTEST_SKIP() << "memcheck does not run sanitizer builds";
  const char* valgrind = "/usr/bin/valgrind";
  if (access(valgrind, X_OK) != 0)
    GTEST_SKIP() << "valgrind is not installed (in scripts/packages-test)";
  write_inputs(dir, "13", integer_inputs(13, 11, 9));
  run_options options;
  options.timeout_seconds = 300;
  run_result r =
      run_program_with(valgrind,
                       {"--quiet", "--error-exitcode=99", "--leak-check=no",
                        "--track-origins=yes", GetParam().path, "13", "3", "4"},
                       dir.path, options);
  expect_report(r, "Check Result: 0.0\n");
}

// Tens of thousands of workers: a correct report, or a clean error that
// names the system's limits after every started worker was joined.
TEST_P(Hostile, ThreadLimitsGiveAReportOrACleanError) {
  // Sanitizer runtimes die themselves when the process runs out of memory
  // maps (AddressSanitizer, near 30 000 threads) or thread slots
  // (ThreadSanitizer, near 8 000): no report or clean error is possible.
  if (thread_sanitized_build())
    GTEST_SKIP() << "ThreadSanitizer holds some 8000 threads at most; the "
                    "release and AddressSanitizer passes run this test";
  std::vector<int32_t> counts = {10000, 100000};
  if (sanitized_build()) counts = {10000};  // AddressSanitizer: 30 000 at most
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  for (int32_t threads : counts) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    run_options options;
    options.timeout_seconds = 600;
    run_result r = run({"64", std::to_string(threads), "1"}, options);
    ASSERT_FALSE(r.timed_out);
    if (r.status == exit_ok) {
      expect_report(r, "Check Result: 0.0\n");
      continue;
    }
    expect_failure(r, name(), exit_no_resources, "cannot start worker ");
    // The limits are named, and every started worker was joined.
    if (r.err.find("OpenBLAS") == std::string::npos) {
      EXPECT_GE(number_after(r.err, "threads-max "), 0) << r.err;
      EXPECT_NE(r.err.find(", ulimit -u "), std::string::npos) << r.err;
      EXPECT_GE(number_after(r.err, "vm.max_map_count "), 0) << r.err;
    }
    const long long failed = number_after(r.err, "cannot start worker ");
    const size_t the = r.err.rfind("; the ");
    ASSERT_NE(the, std::string::npos) << r.err;
    EXPECT_EQ(number_after(r.err.substr(the), "; the "), failed - 1) << r.err;
    EXPECT_NE(r.err.find(" started workers were joined\n"), std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Hostile, ::testing::ValuesIn(programs),
                         [](const auto& info) { return info.param.name; });

}  // namespace
