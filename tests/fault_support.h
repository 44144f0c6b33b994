// SPDX-License-Identifier: BSD-3-Clause
// Helpers of the fault tests: programs run under shell limits, and standard
// output that is a pipe nobody reads.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

// Runs `program args` through bash after the shell command `limits` (e.g.
// "ulimit -v 300000"), in `cwd`; as user `user_id` when that is >= 0 (root
// only). bash then replaces itself with the program: no process is forked
// under the limits.
inline run_result run_limited(const std::string& limits,
                              const std::string& program,
                              const std::vector<std::string>& args,
                              const std::string& cwd, double timeout = 120,
                              int user_id = -1) {
  std::vector<std::string> sh_args = {"-c", limits + " && exec \"$0\" \"$@\"",
                                      program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  run_options options;
  options.timeout_seconds = timeout;
  options.user_id = user_id;
  return run_program_with("/bin/bash", sh_args, cwd, options);
}

// Runs `program args` in `cwd` with standard output a pipe whose reading end
// is already closed, and SIGPIPE at its default action; standard error is
// captured. r.status is the exit status or 128 + the signal.
inline run_result run_into_broken_pipe(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd) {
  run_result result;
  const std::string err_path = cwd + "/.stderr-of-broken-pipe-run";
  int out[2];
  if (pipe(out) != 0) return result;
  close(out[0]);
  exec_args command(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), command.argv.data());
    _exit(127);
  }
  close(out[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::ifstream err_file(err_path);
  std::ostringstream err_text;
  err_text << err_file.rdbuf();
  result.err = err_text.str();
  unlink(err_path.c_str());
  return result;
}
