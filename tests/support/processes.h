// SPDX-License-Identifier: BSD-3-Clause
// Processes of the tests: the built programs run in a folder with their
// output captured, under limits, as another user, or into a broken pipe; and
// whether this build carries a sanitizer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in folder `cwd`, stdin from /dev/null.
// `stdout_path`, when given, replaces the pipe for standard output.
run_result run_program(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout_seconds = 120,
                       const char* stdout_path = nullptr,
                       unsigned long long address_space_limit = 0);

// The argument vector of `program args` for execv: the strings, and `argv`
// pointing into them, ending in a null pointer.
struct exec_args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  exec_args(const std::string& program, const std::vector<std::string>& args);
  exec_args(const exec_args&) = delete;
  exec_args& operator=(const exec_args&) = delete;
};

// How run_program_with starts the child, beyond run_program's arguments.
struct run_options {
  double timeout_seconds = 120;
  const char* stdout_path = nullptr;  // replaces the pipe for standard output
  bool close_stdout = false;          // standard output closed instead
  unsigned long long address_space_limit = 0;  // RLIMIT_AS when not 0
  int user_id = -1;  // when >= 0: the child runs as this user and group id
                     // (needs root); it enters `cwd` as that user, and a
                     // sanitizer suppressions file named in the environment
                     // is copied into `cwd` for it (exit 125: no such user,
                     // 126: it cannot enter `cwd`)
};
// Starts `program` with `args` as run_program_with does, without waiting:
// standard input from /dev/null, standard output and error to `out_fd` and
// `err_fd` (-1: /dev/null), an empty signal mask and the default action for
// SIGINT, SIGTERM, SIGHUP and SIGPIPE. The process id.
pid_t start_program(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options,
                    int out_fd, int err_fd);
run_result run_program_with(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& cwd, const run_options& options);

// Runs `program args` through bash after the shell command `limits` (e.g.
// "ulimit -v 300000"), in `cwd`; as user `user_id` when that is >= 0 (root
// only). bash then replaces itself with the program: no process is forked
// under the limits.
run_result run_limited(const std::string& limits, const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout = 120,
                       int user_id = -1);

// Runs `program args` in `cwd` with standard output a pipe whose reading end
// is already closed, and SIGPIPE at its default action; standard error is
// captured. r.status is the exit status or 128 + the signal.
run_result run_into_broken_pipe(const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string& cwd);

// True in a build with AddressSanitizer or ThreadSanitizer: such programs
// reserve terabytes of address space and cannot run under RLIMIT_AS.
bool sanitized_build();
// True in a build with ThreadSanitizer.
bool thread_sanitized_build();
