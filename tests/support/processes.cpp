// SPDX-License-Identifier: BSD-3-Clause
#include "support/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts programs as child processes and collects their exit status and output. run_program and
// run_limited fill a run_options and go through run_program_with, which creates the pipes, lets
// start_program fork and exec, drains both streams until they end or the deadline passes, and then
// reaps the child. run_into_broken_pipe forks by itself, because its standard output needs a pipe
// without a reader. What the child needs for exec is built before the fork.
run_result run_program(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout_seconds,
                       const char* stdout_path,
                       unsigned long long address_space_limit) {
  run_options options;
  options.timeout_seconds = timeout_seconds;
  options.stdout_path = stdout_path;
  options.address_space_limit = address_space_limit;
  return run_program_with(program, args, cwd, options);
}

// The sanitizers of this build, as the compilers announce them.
#if defined(__SANITIZE_ADDRESS__)
#define VANTOR_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VANTOR_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Some compilers announce a sanitizer through __has_feature instead of a macro. Repeating an
// identical definition is legal, so both ways may apply at once.
#define VANTOR_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VANTOR_TEST_TSAN 1
#endif
#endif

bool sanitized_build() {
#if defined(VANTOR_TEST_ASAN) || defined(VANTOR_TEST_TSAN)
  return true;
#else
  return false;
#endif
}

bool thread_sanitized_build() {
#if defined(VANTOR_TEST_TSAN)
  return true;
#else
  return false;
#endif
}

namespace {

// The environment for a child that runs as another user in `cwd`: a
// suppressions file that a sanitizer option names is copied into `cwd`
// (world-readable) and the option pointed at the copy, since the checkout
// that holds the original may be closed to that user.
std::vector<std::string> environment_for_other_user(const std::string& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const size_t at = entry.find("suppressions=");
    // Takes variables such as TSAN_OPTIONS=suppressions=/s/t.supp:verbosity=1. Here at is 13,
    // begin 26 and end 35, so original is /s/t.supp and the rest of the options stays in place.
    if (equals != std::string::npos && at != std::string::npos &&
        name.size() > 8 && name.compare(name.size() - 8, 8, "_OPTIONS") == 0) {
      const size_t begin = at + 13;
      const size_t end = entry.find_first_of(": ", begin);
      const std::string original = entry.substr(begin, end - begin);
      const std::string copy = cwd + "/." + name + "-suppressions";
      std::error_code failed;
      std::filesystem::copy_file(
          original, copy, std::filesystem::copy_options::overwrite_existing,
          failed);
      if (failed)
        throw std::runtime_error("cannot copy " + original + ": " +
                                 failed.message());
      // copy_file carries over the permissions of the original, which may shut out the other user.
      chmod(copy.c_str(), 0644);
      entry.replace(begin,
                    end == std::string::npos ? std::string::npos : end - begin,
                    copy);
    }
    env.push_back(entry);
  }
  return env;
}

}  // namespace

exec_args::exec_args(const std::string& program,
                     const std::vector<std::string>& args) {
  text.push_back(program);
  text.insert(text.end(), args.begin(), args.end());
  // Pointers are taken once text is complete; a later insertion could move the strings and leave
  // argv dangling.
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
}

pid_t start_program(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options,
                    int out_fd, int err_fd) {
  exec_args command(program, args);
  std::vector<std::string> env_text;
  std::vector<char*> env;
  if (options.user_id >= 0) {
    // env points into env_text, so both must live until the exec. A failed copy throws here, in
    // the parent, before a child exists.
    env_text = environment_for_other_user(cwd);
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leaves through exec or _exit, so it does not unwind into the caller's code or flush
  // copies of the parent's stdio buffers.
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    if (options.close_stdout) {
      close(1);
    } else if (options.stdout_path != nullptr) {
      // Opened before the change of folder and user, so a relative path is resolved in the
      // parent's folder and with the parent's rights.
      dup2(open(options.stdout_path, O_WRONLY), 1);
    } else {
      dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    }
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and ignored signals survive exec; without this reset the program would
    // inherit them from the test runner.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    if (options.user_id >= 0) {
      const uid_t id = static_cast<uid_t>(options.user_id);
      // Groups and group id go first, since giving up the user id also gives up the right to
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(125);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (options.address_space_limit != 0) {
      rlimit limit{options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.user_id >= 0)
      execve(program.c_str(), command.argv.data(), env.data());
    else
      execv(program.c_str(), command.argv.data());
    // Reached when exec itself fails; 125 and 126 mark the earlier setup failures.
    _exit(127);
  }
  return pid;
}

run_result run_program_with(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& cwd,
                            const run_options& options) {
  const double timeout_seconds = options.timeout_seconds;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the program, while the dup2 copies on 1 and 2
  // stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid =
      start_program(program, args, cwd, options, out_pipe[1], err_pipe[1]);
  // The parent must give up its write ends, or the reads below would not see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_num = 2;
  while (open_num > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (poll(fds, 2, int(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents; reading then returns what is left in the pipe and finally 0.
      // poll skips the entry once its fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_num;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int wstatus = 0;
  // Reaped after draining: a child blocked on a full pipe would not exit if the parent waited
  // first. A child killed at the deadline gives 128 + 9 = 137.
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

run_result run_limited(const std::string& limits, const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout, int user_id) {
  // With -c, bash takes the next argument as $0 and the others as $@, so the quoted forms pass
  // arguments with spaces unchanged. The && keeps the program from starting when the limits
  // command fails.
  std::vector<std::string> sh_args = {"-c", limits + " && exec \"$0\" \"$@\"",
                                      program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  run_options options;
  options.timeout_seconds = timeout;
  options.user_id = user_id;
  return run_program_with("/bin/bash", sh_args, cwd, options);
}

run_result run_into_broken_pipe(const std::string& program,
                                const std::vector<std::string>& args,
                                const std::string& cwd) {
  run_result result;
  // Standard error goes to a file, which needs no reader while the parent waits.
  const std::string err_path = cwd + "/.stderr-of-broken-pipe-run";
  int out[2];
  if (pipe(out) != 0) return result;
  // Closed before the fork, so no reader exists at the child's first write, whatever the timing.
  // Death by SIGPIPE gives 128 + 13 = 141.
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
