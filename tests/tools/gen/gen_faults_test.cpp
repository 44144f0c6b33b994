// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen's faults: memory and thread limits, output that cannot be
// written, a file set that cannot be replaced, concurrent runs, terminating
// signals and messages; its file set alone, and the built program end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/matrix_files.h"
#include "support/processes.h"
#include "tools/gen/file_set.h"

namespace {

const std::string gen = VANTOR_GEN_PATH;

// A complete set for N: three files of the sizes N x N gives.
void expect_complete_set(const std::string& dir, int n) {
  EXPECT_EQ(folder_entries(dir), matrix_names(std::to_string(n)));
  for (const auto& name : matrix_names(std::to_string(n)))
    EXPECT_EQ(file_text(dir + "/" + name).size(), 8u + 4u * n * n) << name;
}

// One line on standard error starting with the program's name.
void expect_one_line(const run_result& r, int status, const std::string& part) {
  ASSERT_FALSE(r.timed_out) << "vantor_gen hung";
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vantor_gen: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

// Under any address-space or data limit the run ends: a complete set and
// nothing said, or status 3, one line and no file.
TEST(GenFaults, MemoryLimitsEndInASetOrStatus3) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot run under RLIMIT_AS";
  struct limit_case {
    const char* limit;
    int n;
    const char* values;
  };
  const limit_case cases[] = {
      {"ulimit -v 100000", 512, "int"},    {"ulimit -v 150000", 512, "int"},
      {"ulimit -v 200000", 512, "int"},    {"ulimit -v 250000", 512, "int"},
      {"ulimit -v 400000", 512, "int"},    {"ulimit -v 800000", 512, "int"},
      {"ulimit -v 300000", 1500, "float"}, {"ulimit -v 600000", 1500, "float"},
      {"ulimit -d 100000", 512, "int"},    {"ulimit -d 300000", 512, "int"},
  };
  bool some_succeeded = false, some_refused = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + ", N " + std::to_string(c.n) + " " +
                 c.values);
    temp_dir dir;
    run_result r =
        run_limited(c.limit, gen, {std::to_string(c.n), "--values", c.values},
                    dir.path, 60);
    ASSERT_FALSE(r.timed_out) << "vantor_gen hung";
    if (r.status == 0) {
      some_succeeded = true;
      EXPECT_EQ(r.err, "");
      expect_complete_set(dir.path, c.n);
    } else {
      some_refused = true;
      expect_one_line(r, 3, "MiB");
      EXPECT_TRUE(folder_entries(dir.path).empty());
    }
  }
  // The table spans both outcomes.
  EXPECT_TRUE(some_succeeded);
  EXPECT_TRUE(some_refused);
}

// A folder every user may enter, in /tmp, removed with what it holds.
struct world_dir {
  std::string path;
  world_dir() {
    char pattern[] = "/tmp/vantor-world-XXXXXX";
    if (mkdtemp(pattern) != nullptr && chmod(pattern, 0777) == 0)
      path = pattern;
  }
  ~world_dir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// The library starts no threads while it loads, so a process that may start
// none, or whose address space is tight, is not killed by SIGINT from it.
TEST(GenFaults, LoadsWithoutThreadsToSpare) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and start threads of their own";
  {
    temp_dir dir;
    run_result r = run_limited("ulimit -v 800000", gen, {"64"}, dir.path, 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_complete_set(dir.path, 64);
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "a limit of one process needs a user of its own: run as "
                    "root to run it as nobody";
  }
  // nobody already owns processes elsewhere, so `ulimit -u 1` leaves it no
  // thread at all. Everything it needs lives in a folder it may use, under
  // /tmp whatever TMPDIR says.
  world_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string program = dir.file("vantor_gen");
  std::filesystem::copy_file(gen, program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("out").c_str(), 0777), 0);
  run_result r =
      run_limited("ulimit -u 1", program, {"64"}, dir.file("out"), 60, 65534);
  ASSERT_NE(r.status, 125) << "cannot switch to user 65534";
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_complete_set(dir.file("out"), 64);
}

// Processors that cannot be given back after the library loaded: the
// product is the same on one processor.
TEST(GenFaults, ProcessorsNotRestoredStillGiveTheSet) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes must be loaded before a preloaded "
                    "library";
  temp_dir dir;
  run_result r = run_limited("export LD_PRELOAD=" FAIL_SETAFFINITY_PATH, gen,
                             {"64"}, dir.path, 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_complete_set(dir.path, 64);
}

TEST(GenFaults, HelpAndVersionThatCannotBeWrittenEndWithStatus6) {
  temp_dir dir;
  run_result version = run_program(gen, {"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vantor_gen ") + VANTOR_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  struct text_case {
    const char* option;
    const char* part;
  };
  for (const text_case& c :
       {text_case{"--help", "cannot write the help text"},
        text_case{"--version", "cannot write the version"}}) {
    SCOPED_TRACE(c.option);
    expect_one_line(run_into_broken_pipe(gen, {c.option}, dir.path), 6, c.part);
    run_options full;
    full.stdout_path = "/dev/full";
    expect_one_line(run_program_with(gen, {c.option}, dir.path, full), 6,
                    c.part);
  }
  EXPECT_TRUE(folder_entries(dir.path).empty());
}

// Every target is checked before the first rename: one that cannot be
// replaced leaves the whole old set.
TEST(GenFaults, ATargetThatCannotBeReplacedLeavesTheOldSet) {
  temp_dir dir;
  write_old_set(dir, "5");
  ASSERT_EQ(unlink(dir.file("b5.matrix").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("b5.matrix").c_str(), 0755), 0);
  write_bytes(dir.file("b5.matrix/x"), {'x'});
  run_result r = run_program(gen, {"5"}, dir.path);
  expect_one_line(r, 4, "b5.matrix': it is a folder");
  EXPECT_EQ(folder_entries(dir.path), matrix_names("5"));
  EXPECT_EQ(file_text(dir.file("a5.matrix")), "old");
  EXPECT_EQ(file_text(dir.file("c5.matrix")), "old");
  EXPECT_EQ(folder_entries(dir.file("b5.matrix")), std::set<std::string>{"x"});
}

// The replacement alone: a rename that fails after another file was moved
// aside puts that file back.
TEST(GenFaults, FailedReplacementPutsBackWhatWasMoved) {
  temp_dir dir;
  write_old_set(dir, "7");
  ASSERT_EQ(unlink(dir.file("b7.matrix").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("b7.matrix").c_str(), 0755), 0);
  file_set set;
  std::string error;
  ASSERT_TRUE(create_temps(dir.path, "7", &set, &error)) << error;
  for (auto& file : set.files) {
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    close(file.fd);
    file.fd = -1;
  }
  EXPECT_FALSE(replace_set(&set, &error));
  EXPECT_NE(error.find("b7.matrix"), std::string::npos) << error;
  EXPECT_EQ(file_text(dir.file("a7.matrix")), "old");
  EXPECT_EQ(file_text(dir.file("c7.matrix")), "old");
  EXPECT_EQ(folder_entries(dir.path).size(), 6u);  // the set and 3 temporaries
  remove_temps(&set);
  EXPECT_EQ(folder_entries(dir.path), matrix_names("7"));

  // With every target replaceable the new set is in and nothing else.
  ASSERT_EQ(rmdir(dir.file("b7.matrix").c_str()), 0);
  ASSERT_TRUE(create_temps(dir.path, "7", &set, &error)) << error;
  for (auto& file : set.files) {
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    close(file.fd);
    file.fd = -1;
  }
  EXPECT_TRUE(replace_set(&set, &error)) << error;
  EXPECT_EQ(folder_entries(dir.path), matrix_names("7"));
  for (const auto& name : matrix_names("7"))
    EXPECT_EQ(file_text(dir.file(name)), "new") << name;
}

// The publish window: every old file leaves its name before the first new
// one arrives, and the old files are deleted only after the last arrived, so
// that no deletion (the slow part) falls between the renames in.
TEST(GenFaults, OldFilesLeaveBeforeTheNewOnesArriveAndGoAfter) {
  temp_dir dir;
  write_old_set(dir, "3");
  file_set set;
  std::string error;
  ASSERT_TRUE(create_temps(dir.path, "3", &set, &error)) << error;
  for (auto& file : set.files) {
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    close(file.fd);
    file.fd = -1;
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(),
                              IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
            0);
  ASSERT_TRUE(replace_set(&set, &error)) << error;
  // "-a3.matrix": the name left; "+a3.matrix": a file arrived under it;
  // "x": a file was deleted.
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[65536];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_DELETE) events.push_back("x");
      if (matrix_names("3").count(name) != 0)
        events.push_back(((event->mask & IN_MOVED_FROM) ? "-" : "+") + name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  size_t last_leave = 0, first_arrival = events.size(), last_arrival = 0;
  size_t first_delete = events.size(), leaves = 0, arrivals = 0, deletes = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i][0] == '-') last_leave = i, ++leaves;
    if (events[i][0] == '+') {
      first_arrival = std::min(first_arrival, i);
      last_arrival = i;
      ++arrivals;
    }
    if (events[i] == "x") first_delete = std::min(first_delete, i), ++deletes;
  }
  std::string seen;
  for (const auto& e : events) seen += e + " ";
  EXPECT_EQ(leaves, 3u) << seen;
  EXPECT_EQ(arrivals, 3u) << seen;
  EXPECT_EQ(deletes, 3u) << seen;
  EXPECT_LT(last_leave, first_arrival) << seen;
  EXPECT_LT(last_arrival, first_delete) << seen;
  EXPECT_EQ(folder_entries(dir.path), matrix_names("3"));
  for (const auto& name : matrix_names("3"))
    EXPECT_EQ(file_text(dir.file(name)), "new") << name;
}

// Starts vantor_gen with default signal dispositions, no core files,
// standard output and error to /dev/null.
pid_t start_gen(const std::vector<std::string>& args) {
  exec_args command(gen, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execv(gen.c_str(), command.argv.data());
    _exit(127);
  }
  return pid;
}

// The wait status, or -1 when the child did not end within `seconds`.
int wait_for(pid_t pid, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// Holds the lock vantor_gen takes on a folder before it publishes there.
struct folder_lock {
  int fd;
  explicit folder_lock(const std::string& dir)
      : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
  }
  ~folder_lock() { close(fd); }
};

// Files whose name starts with a dot: the temporaries.
size_t hidden_count(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : folder_entries(dir)) n += name[0] == '.';
  return n;
}

// A run waits while another publishes into the same folder.
TEST(GenFaults, RunsIntoOneFolderAreSerialised) {
  temp_dir dir;
  auto lock = std::make_unique<folder_lock>(dir.path);
  const pid_t pid = start_gen({"64", "--dir", dir.path});
  ASSERT_GT(pid, 0);
  // Written, then waiting: its temporaries stay and no set appears.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool waiting = wait_for(pid, 0) == -1;
  EXPECT_TRUE(waiting) << "it did not wait for the lock";
  EXPECT_EQ(hidden_count(dir.path), 3u);
  EXPECT_EQ(folder_entries(dir.path).size(), 3u);
  lock.reset();
  const int status = wait_for(pid, 60);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "vantor_gen did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_complete_set(dir.path, 64);
}

// One run of N 9 into a folder holding an old set, sent `signal_number` as
// soon as its temporaries exist: it ends by that signal, the temporaries gone
// and the old set as it was. Empty when so, else what went wrong.
std::string signal_run(int signal_number) {
  temp_dir dir;
  write_old_set(dir, "9");
  folder_lock lock(dir.path);
  const pid_t pid = start_gen({"9", "--dir", dir.path});
  if (pid <= 0) return "cannot start vantor_gen";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hidden_count(dir.path) < 3 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t hidden = hidden_count(dir.path);
  kill(pid, signal_number);
  const int status = wait_for(pid, 60);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "vantor_gen did not end";
  }
  std::string wrong;
  if (hidden != 3)
    wrong += std::to_string(hidden) + " temporaries at the signal; ";
  if (!WIFSIGNALED(status))
    wrong += "exit status " + std::to_string(WEXITSTATUS(status)) + "; ";
  else if (WTERMSIG(status) != signal_number)
    wrong += std::string("ended by ") + strsignal(WTERMSIG(status)) + "; ";
  const auto entries = folder_entries(dir.path);
  if (entries != matrix_names("9")) {
    wrong += "left:";
    for (const auto& name : entries) wrong += " " + name;
    wrong += "; ";
  }
  for (const auto& name : matrix_names("9"))
    if (entries.count(name) != 0 && file_text(dir.file(name)) != "old")
      wrong += name + " changed; ";
  return wrong;
}

// Every signal whose default action ends the process removes the
// temporaries and then ends it; the old set stays. Each many times over: the
// signal may find the program anywhere in its run (starting threads,
// generating, in the library, waiting for the folder), and a fault of the
// signal path there shows only in some runs. The signals a thread may raise
// itself (the processor's faults, abort, a broken pipe) are the ones a
// sanitizer runtime hands to the handler at once, wherever the thread is,
// even when another process sent them: before the signal path was mended,
// about one of their runs in a hundred under ThreadSanitizer ended by
// SIGSEGV with the temporaries left, so they run 100 times each.
TEST(GenFaults, EveryTerminatingSignalRemovesTheTemporaries) {
  const int raised[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS,
                        SIGFPE, SIGSEGV, SIGPIPE, SIGSYS};
  const int sent[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1,  SIGUSR2,
                      SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,  SIGVTALRM,
                      SIGPROF, SIGIO,   SIGPWR,    SIGRTMIN, SIGRTMAX};
  struct group {
    const int* begin;
    const int* end;
    int rounds;
  };
  const group groups[] = {{std::begin(raised), std::end(raised), 100},
                          {std::begin(sent), std::end(sent), 10}};
  int failures = 0;
  for (const group& g : groups)
    for (int round = 0; round < g.rounds && failures < 5; ++round)
      for (const int* s = g.begin; s != g.end; ++s) {
        const std::string wrong = signal_run(*s);
        if (wrong.empty()) continue;
        ++failures;
        ADD_FAILURE() << strsignal(*s) << " (" << *s << "), round " << round + 1
                      << " of " << g.rounds << ": " << wrong;
      }
}

// Messages are one line of any length; control bytes are escaped.
TEST(GenFaults, MessagesAreOneWholeLine) {
  temp_dir dir;
  const std::string long_n(600, '9');
  expect_one_line(run_program(gen, {long_n}, dir.path), 2,
                  "N is '" + long_n + "'; it must be a positive integer");
  expect_one_line(run_program(gen, {"5\n6"}, dir.path), 2, "N is '5\\n6'");
  std::string long_dir;
  for (int i = 0; i < 6; ++i) long_dir += "/" + std::string(99, char('0' + i));
  expect_one_line(run_program(gen, {"5", "--dir", long_dir}, dir.path), 4,
                  long_dir + "': No such file or directory");
  expect_one_line(run_program(gen, {"5", "--dir", "x\ny\x7f"}, dir.path), 4,
                  "'x\\ny\\x7F': No such file or directory");
  expect_one_line(run_program(gen, {"5", "--values", "i\rnt"}, dir.path), 2,
                  "--values is 'i\\rnt'");
}

// Messages start with the name the program was called by; its version
// names the program.
TEST(GenFaults, MessagesUseTheNameItWasCalledBy) {
  temp_dir dir;
  const std::string link = dir.file("make-inputs");
  ASSERT_EQ(symlink(gen.c_str(), link.c_str()), 0);
  run_result r = run_program(link, {"0"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "make-inputs: N is '0'; it must be a positive integer of at "
            "most 2147483647\n");
  r = run_program(link, {"7", "--verbose"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("make-inputs: generate ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  r = run_program(link, {"7", "--part", "0/2", "--verbose"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("make-inputs: part 0 of 2: ", 0), 0u) << r.err;
  r = run_program(link, {"--version"}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("vantor_gen ", 0), 0u) << r.out;
}

}  // namespace
