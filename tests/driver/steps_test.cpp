// SPDX-License-Identifier: BSD-3-Clause
// The driver's steps one at a time: each failure carries its status and its
// reason and nothing is written while a step runs; write_failure is the one
// line; a whole run writes its failure once.
#include "driver/steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "kernel_scalar/scalar_block_kernel.h"
#include "support/matrices.h"
#include "support/matrix_files.h"

namespace {

// What `work` wrote to standard output and standard error, each captured in
// a file in `dir` (standard output: /dev/full when `full_stdout`).
struct captured {
  std::string out;
  std::string err;
};
// Swaps descriptors 1 and 2 of the whole process for files, runs work, then puts the old ones
// back. Both stdio output and direct writes to the descriptors are caught, and so is anything
// another thread prints meanwhile.
captured capture(const temp_dir& dir, const std::function<void()>& work,
                 bool full_stdout = false) {
  const std::string out_path = dir.file(".out");
  const std::string err_path = dir.file(".err");
  const int out =
      full_stdout ? open("/dev/full", O_WRONLY)
                  : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  // Text already buffered belongs to the real output; without this flush it would come out later,
  // inside the captured files.
  fflush(stdout);
  fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  work();
  // Flushed while the files are still in place, so that text work left in the stdio buffers is
  // captured and does not leak into the test's own output.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  for (int fd : {out, err, saved_out, saved_err}) close(fd);
  // With /dev/full there is no output file to read, so out is empty by definition and says nothing
  // about what was written.
  captured c{full_stdout ? "" : file_text(out_path), file_text(err_path)};
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return c;
}

// The working folder changed to `dir` for the life of the object.
struct in_folder {
  std::string old;
  explicit in_folder(const std::string& dir) {
    char here[PATH_MAX];
    old = getcwd(here, sizeof here) != nullptr ? here : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // Declared after the temp_dir in the tests below, so it is destroyed first and the process has
  // left the folder before the temp_dir goes.
  ~in_folder() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

// The pointers lead into the strings of words, so words must outlive the result and stay
// unchanged. The closing null pointer matches argv[argc] of a real program; callers pass
// words.size() as the count, without it.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  return argv;
}

// read_arguments on `words` as argv; the words live until the process ends,
// as a program's arguments do (run_arguments points into them).
failure read(std::vector<std::string> words, run_arguments* args) {
  // A deque's push_back leaves the earlier elements where they are, so arguments read by one call
  // stay valid after the next.
  static std::deque<std::vector<std::string>> kept;
  kept.push_back(std::move(words));
  // This pointer array ends with the call; only the strings it points to live on in kept.
  std::vector<char*> argv = argv_of(kept.back());
  return read_arguments(static_cast<int>(kept.back().size()), argv.data(),
                        args);
}

// Sets only the path and the sizes, with no file behind them, which is enough for check_shapes.
// Width comes first, the reverse of the rows x columns order that dense and the shape messages
// use.
matrix_file shape(const char* path, int32_t width, int32_t height) {
  matrix_file m;
  m.path = path;
  m.width = width;
  m.height = height;
  return m;
}

// Every step that can refuse, on a case it refuses: its status, a part of
// its reason, and nothing written anywhere while it ran.
TEST(Steps, EachFailureIsReturnedAndNothingIsWritten) {
  temp_dir dir;
  in_folder here(dir.path);
  write_inputs(dir, "4", integer_inputs(4, 3, 2));
  write_inputs(dir, "6", integer_inputs(6, 5, 4));
  // Replaces the 6 x 4 reference that belongs to A 6 x 5 and B 5 x 4 with a 5 x 4 one, so set 6
  // loads but does not fit together.
  write_matrix_file(dir.file("c6.matrix"), dense(5, 4));
  // Static storage starts zeroed. The loop below releases the run after each case, including those
  // that never allocated anything in it.
  static benchmark_run run;
  input_files files;
  // One refusal: part need only occur somewhere in the message, while status must match exactly.
  struct step_case {
    const char* what;
    std::function<failure()> step;
    int status;
    const char* part;
  };
  const std::vector<step_case> cases = {
      {"thread_num",
       [&] {
         run_arguments args;
         return read({"vantor", "4", "-1", "2"}, &args);
       },
       exit_bad_arguments, "thread_num is -1; it must be 0 or more"},
      {"each_block_width",
       [&] {
         run_arguments args;
         return read({"vantor", "4", "1", "0"}, &args);
       },
       exit_bad_arguments, "each_block_width is 0; it must be 1 or more"},
      {"kernel path", [] { return choose_kernel_path("no such path"); },
       exit_bad_arguments, "no such path"},
      {"missing file", [&] { return open_inputs("7", &files); }, exit_bad_input,
       "a7.matrix: cannot open: No such file or directory"},
      {"short file",
       [&] {
         write_inputs(dir, "5", integer_inputs(2, 2, 2));
         write_bytes(dir.file("b5.matrix"), {1, 2, 3});
         return open_inputs("5", &files);
       },
       exit_bad_input,
       "b5.matrix: the file holds 3 bytes, less than its 8-byte header"},
      {"load of a short file",
       [&] {
         // Depends on the case before it, which wrote set 5 and cut its B file to 3 bytes; the
         // order of these two entries matters.
         run_arguments args;
         read({"vantor", "5", "1", "2"}, &args);
         allocate_workers(args, &run);
         return load_inputs("5", 0, &files, &run);
       },
       exit_bad_input, "b5.matrix: the file holds 3 bytes"},
      {"32-bit indexing",
       [] {
         // In blocks of 1 the count is 65536 * 32769 = 2147549184, above INT32_MAX (2147483647).
         // The three shapes do not fit together either, so the expected status also shows that the
         // block count is reported before the mismatch.
         input_files big;
         big.a = shape("a.matrix", 1, 1);
         big.b = shape("b.matrix", 65536, 32769);
         big.r = shape("c.matrix", 1, 1);
         return check_shapes(big, 1);
       },
       exit_bad_input,
       "b.matrix: a 65536 x 32769 matrix cut into blocks of 1 needs "
       "2147549184 blocks"},
      {"shapes",
       [&] {
         run_arguments args;
         read({"vantor", "6", "1", "2"}, &args);
         allocate_workers(args, &run);
         // Returning a load failure as it is keeps it apart from the mismatch: it would show up as
         // a wrong status or message.
         const failure loaded = load_inputs("6", 0, &files, &run);
         return loaded.failed() ? loaded : check_shapes(files, 2);
       },
       exit_shape_mismatch,
       "the matrices do not fit together (rows x columns): A a6.matrix is 6 "
       "x 5, B b6.matrix is 5 x 4, reference c6.matrix is 5 x 4"},
      {"workspace",
       [&] {
         run_arguments args;
         read({"vantor", "4", "2", "2"}, &args);
         const failure f = allocate_workers(args, &run);
         // A size this close to SIZE_MAX cannot be allocated, so the first worker already fails,
         // and the message counts workers from 1.
         return f.failed() ? f : allocate_workspaces(SIZE_MAX - 8, &run);
       },
       exit_no_resources,
       "cannot allocate the kernel workspace of worker 1 "
       "of 2"},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.what);
    failure f;
    const captured written = capture(dir, [&] { f = c.step(); });
    // Checked after capture has returned, so that a failed expectation is printed to the real
    // output and not into the captured file.
    EXPECT_EQ(f.status, c.status) << f.message;
    EXPECT_TRUE(f.failed());
    EXPECT_NE(f.message.find(c.part), std::string::npos) << f.message;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    // The later cases allocate into the same run, so what this case left there has to go first.
    release_run(&run);
  }
}

TEST(Steps, OutputThatCannotBeWrittenIsStatus6) {
  temp_dir dir;
  // Writes to /dev/full fail with ENOSPC, which gives an output failure without filling a disk.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "/dev/full" : "a file");
    failure usage, report;
    const captured written = capture(
        dir,
        [&] {
          usage = write_usage();
          report = write_run_report(0.5, 1.25);
        },
        full);
    EXPECT_EQ(written.err, "");
    if (full) {
      EXPECT_EQ(usage.status, exit_output_failed);
      EXPECT_EQ(usage.message,
                "cannot write the usage text to standard output");
      EXPECT_EQ(report.status, exit_output_failed);
      EXPECT_EQ(report.message, "cannot write the report to standard output");
    } else {
      EXPECT_FALSE(usage.failed());
      EXPECT_FALSE(report.failed());
      // The usage text has no line feed at its end, so the report follows it on the same line.
      // 1.25 is an exact tie in binary and prints as 1.2, rounded to the even digit.
      EXPECT_EQ(written.out, std::string(usage_text, usage_text_size) +
                                 "Check Result: 0.5\nT= 1.2(ms)\n");
    }
  }
}

// The program name loses its folders, N stays text with its leading zeros, "4abc" is read up to
// the first non-digit as 4, and 99999999999 is clamped to INT32_MAX.
TEST(Steps, ArgumentsAsTheProgramsReadThem) {
  run_arguments args;
  EXPECT_FALSE(
      read({"/x/y/vantor_sse", "0064", "4abc", "99999999999"}, &args).failed());
  EXPECT_STREQ(args.program, "vantor_sse");
  EXPECT_EQ(args.argument_count, 3);
  EXPECT_FALSE(args.usage);
  EXPECT_EQ(args.n, "0064");
  EXPECT_EQ(args.thread_num, 4);
  EXPECT_EQ(args.each_block_width, INT32_MAX);
  // Counts include the program name, so 4, the complete command line, is left out. A wrong count
  // is no failure: it sets usage, and argument_count is one less than the words.
  for (size_t count : {1, 2, 3, 5}) {
    std::vector<std::string> words(count, "1");
    EXPECT_FALSE(read(words, &args).failed());
    EXPECT_TRUE(args.usage) << count;
    EXPECT_EQ(args.argument_count, int(count) - 1);
  }
}

// The headers first, as a reader of row ranges takes them: the shapes, the
// files left open after their headers, and the largest block edge the load
// then agrees with.
TEST(Steps, OpenInputsReadsTheHeadersOnly) {
  temp_dir dir;
  in_folder here(dir.path);
  write_inputs(dir, "7", integer_inputs(7, 3, 9));
  input_files files;
  ASSERT_FALSE(open_inputs("7", &files).failed());
  const matrix_file* opened[3] = {&files.a, &files.b, &files.r};
  // Width, then height: A is 7 x 3, B 3 x 9 and the reference 7 x 9 in rows x columns.
  const int32_t shapes[3][2] = {{3, 7}, {9, 3}, {9, 7}};
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(opened[m]->path, input_name("abc"[m], "7"));
    EXPECT_EQ(opened[m]->width, shapes[m][0]);
    EXPECT_EQ(opened[m]->height, shapes[m][1]);
    ASSERT_GE(opened[m]->fd, 0);
    // Offset 8 is just past the header, so the elements are still unread.
    EXPECT_EQ(lseek(opened[m]->fd, 0, SEEK_CUR), 8);
  }
  EXPECT_FALSE(check_shapes(files, 4).failed());
  // The longest side of the three matrices is 9, which caps the edge: 8 stays 8, while 100 becomes
  // 9.
  for (int32_t E : {1, 4, 8, 9, 100})
    EXPECT_EQ(largest_block_edge(files, E), E < 9 ? E : 9) << E;
  close_inputs(&files);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(opened[m]->fd, -1);

  static benchmark_run run;
  run_arguments args;
  ASSERT_FALSE(read({"vantor", "7", "2", "8"}, &args).failed());
  ASSERT_FALSE(prepare_run(args, 0, &run).failed());
  EXPECT_EQ(largest_block_edge(&run), 8);
  EXPECT_EQ(run.c->width, 9);
  EXPECT_EQ(run.c->height, 7);
  EXPECT_EQ(run.tasks[1].row_part, 1);
  EXPECT_EQ(run.tasks[1].row_part_num, 2);
  release_run(&run);
  EXPECT_EQ(run.tasks, nullptr);
  EXPECT_EQ(run.c, nullptr);
}

// The driver's wording of a worker that cannot start, which vantor_blas
// shares.
TEST(Steps, WorkerStartFailure) {
  // The first argument is the number of workers already started, which is also the zero-based
  // index of the one that failed: 2 gives "worker 3".
  const failure f = worker_start_failure(2, 8, EAGAIN, "some limits");
  EXPECT_EQ(f.status, exit_no_resources);
  EXPECT_EQ(f.message,
            "cannot start worker 3 of 8: Resource temporarily unavailable "
            "(some limits); the 2 started workers were joined");
}

TEST(WriteFailure, OneEscapedLineOfAnyLength) {
  temp_dir dir;
  const std::string long_text(100000, 'x');
  int first = 0, second = 0;
  const captured written = capture(dir, [&] {
    // Line feed, tab and carriage return get their short escapes, a backslash is doubled, and
    // other control bytes become \x with two uppercase digits. The program name is escaped in the
    // same way.
    first = write_failure("prog", failure{3, "a\nb\t\x1b\\c\r\x7f"});
    second = write_failure("p\nq", failure{6, long_text});
  });
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 6);
  EXPECT_EQ(written.err,
            "prog: a\\nb\\t\\x1B\\\\c\\r\\x7F\n"
            "p\\nq: " +
                long_text + "\n");
}

// Standard error a pipe nobody reads: the line is lost, the status is not.
TEST(WriteFailure, ClosedStandardErrorKeepsTheStatus) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Closed before the fork, so neither process holds a reading end and the child's write meets a
  // broken pipe.
  close(pipe_fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    // The default action would kill the child at its write, so a normal exit shows that
    // write_failure keeps the signal from ending the process.
    signal(SIGPIPE, SIG_DFL);
    dup2(pipe_fds[1], 2);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
    _exit(write_failure("prog", failure{3, "lost"}));
  }
  close(pipe_fds[1]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 3);
}

// Standard output a non-blocking pipe whose reader is slower than the
// writer: every byte arrives, the write is not a failure.
TEST(WriteStandardOutput, WaitsForANonBlockingPipe) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string text(1 << 20, 'x');
  // Marks the start of each 4096-byte stretch: offset 0 gets 'a', offset 4096 gets 'o' (4096 % 26
  // = 14). Lost or reordered stretches then show, which plain 'x' would hide.
  for (size_t i = 0; i < text.size(); i += 4096) text[i] = char('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    // The delay lets the writer fill the pipe first, so it has to cope with a full non-blocking
    // descriptor.
    usleep(50000);
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, size_t(n));
  });
  const int saved_out = dup(1);
  dup2(pipe_fds[1], 1);
  // Leaves descriptor 1 as the only writing end. Restoring standard output below then closes the
  // pipe, the reader gets end of file, and join can return.
  close(pipe_fds[1]);
  const bool written = write_standard_output(text.data(), text.size());
  dup2(saved_out, 1);
  close(saved_out);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_TRUE(written) << std::strerror(errno);
  // Compared with == so that a mismatch prints two sizes and not a megabyte of text.
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
}

// A whole run in this process: every failure class of the steps gives
// exactly one line on standard error and its status.
TEST(RunBenchmark, AFailureIsWrittenOnce) {
  temp_dir dir;
  in_folder here(dir.path);
  write_inputs(dir, "6", integer_inputs(6, 5, 4));
  write_inputs(dir, "m", integer_inputs(6, 5, 4));
  write_matrix_file(dir.file("cm.matrix"), dense(4, 4));
  const bound_kernel kernel{&mul_worker<scalar_kernel>, 0, nullptr, nullptr,
                            nullptr};
  // Differs from kernel only in the third member, a function whose non-empty text is the reason to
  // refuse the run.
  const bound_kernel refusing{&mul_worker<scalar_kernel>, 0,
                              [] { return "no path"; }, nullptr, nullptr};
  struct run_case {
    std::vector<std::string> words;
    const bound_kernel* kernel;
    int status;
    const char* line;
  };
  // The statuses are plain numbers here, which pins the values a caller of the program sees and
  // not just the names.
  const std::vector<run_case> cases = {
      {{"t", "6", "-2", "3"},
       &kernel,
       2,
       "t: thread_num is -2; it must be 0 or more\n"},
      {{"t", "6", "1", "3"}, &refusing, 2, "t: no path\n"},
      {{"t", "9", "1", "3"},
       &kernel,
       3,
       "t: a9.matrix: cannot open: No such file or directory\n"},
      {{"t", "m", "1", "3"},
       &kernel,
       4,
       "t: the matrices do not fit together (rows x columns): A am.matrix is "
       "6 x 5, B bm.matrix is 5 x 4, reference cm.matrix is 4 x 4\n"},
  };
  for (const run_case& c : cases) {
    SCOPED_TRACE(c.line);
    // A copy, because the cases are const while argv needs writable characters; it lives until the
    // run is over.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv = argv_of(words);
    int status = -1;
    const captured written = capture(dir, [&] {
      status =
          run_benchmark(static_cast<int>(words.size()), argv.data(), *c.kernel);
    });
    EXPECT_EQ(status, c.status);
    // Equality with the whole text, not a search in it, is what rules out a second line.
    EXPECT_EQ(written.err, c.line);
    EXPECT_EQ(written.out, "");
  }
}

}  // namespace
