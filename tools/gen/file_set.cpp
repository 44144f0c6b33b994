// SPDX-License-Identifier: BSD-3-Clause
#include "tools/gen/file_set.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text.h"
#include "platform/threads.h"

namespace {

// The signal path: the handler and everything it calls.
//
// A handler runs in whatever the receiving thread was doing. Under
// ThreadSanitizer that may be the runtime itself: the runtime defers most
// signals to a point where the thread is outside it, but runs the handler of
// SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGPIPE and SIGSYS at
// once, as if the instruction that runs had raised them, even when kill sent
// them, and with every signal blocked. A handler that enters the runtime
// again there (an instrumented load, store or atomic; unlink, signal or raise,
// which the runtime intercepts) can fault, and a fault while every signal is
// blocked ends the process by SIGSEGV at once, the temporaries left behind.
// A runtime may also be unable to take a signal at all on a thread that is
// starting or ending (no state of its own yet, or none left: a CHECK of the
// runtime fails, and the process dies by SIGSEGV).
//
// So a signal meets no thread of the program's work: every terminating
// signal is blocked in the main thread before any other thread starts, every
// later thread inherits the mask, and one thread of its own takes the
// signals with sigwaitinfo, as ordinary code. The handler stays for what
// still reaches one (abort, which unblocks SIGABRT; a signal when that thread
// could not start): the functions of the signal path are not instrumented,
// touch their shared state only through __atomic builtins on plain variables
// (an std::atomic member would be an instrumented call), and make their
// system calls directly. In other builds they are the same code.
#if defined(__clang__)
#define SIGNAL_PATH __attribute__((disable_sanitizer_instrumentation))
#else
#define SIGNAL_PATH __attribute__((no_sanitize("thread")))
#endif

// The hidden files a terminating signal removes: the three temporaries, then
// up to three old files moved aside. Each slot's name is set before it is
// marked live, and a slot is marked dead before its name changes.
constexpr int slot_num = 2 * gen_file_num;
char* slot_names[slot_num];
bool slot_live[slot_num];  // only through mark_slot and take_slot

SIGNAL_PATH void mark_slot(int slot, bool live) {
  __atomic_store_n(&slot_live[slot], live, __ATOMIC_SEQ_CST);
}

// True, once, for a live slot: the caller removes its file.
SIGNAL_PATH bool take_slot(int slot) {
  return __atomic_exchange_n(&slot_live[slot], false, __ATOMIC_SEQ_CST);
}

// Decides, once, whether a signal removes the files and ends the process
// (working -> dying), or arrives while the set is replaced and is held until
// it is whole (working -> replacing). Only through the __atomic builtins.
enum : int { state_working, state_replacing, state_dying };
int file_state = state_working;
int held_signal = 0;

SIGNAL_PATH bool change_state(int from, int to, int* found) {
  *found = from;
  return __atomic_compare_exchange_n(&file_state, found, to, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The system calls of the signal path, made directly.
SIGNAL_PATH void unlink_now(const char* path) {
  syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

// The default action for `signal_number` (the kernel's sigaction: handler,
// flags, restorer, mask).
SIGNAL_PATH void default_action(int signal_number) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } action = {SIG_DFL, 0, nullptr, 0};
  syscall(SYS_rt_sigaction, signal_number, &action, nullptr,
          sizeof action.mask);
}

// The signal to this thread, then unblocked in it (blocked in every thread
// of the work, and inside its handler): it takes its default action at once.
SIGNAL_PATH void raise_now(int signal_number) {
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signal_number);
  const uint64_t mask = uint64_t{1} << (signal_number - 1);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &mask, nullptr, sizeof mask);
}

SIGNAL_PATH void remove_live_slots() {
  for (int i = 0; i < slot_num; ++i)
    if (take_slot(i)) unlink_now(slot_names[i]);
}

// Signals the processor raises for the instruction that runs: held, they
// would come back at once when the handler returns.
SIGNAL_PATH bool is_fault(int signal_number) {
  return signal_number == SIGSEGV || signal_number == SIGBUS ||
         signal_number == SIGFPE || signal_number == SIGILL ||
         signal_number == SIGTRAP || signal_number == SIGSYS;
}

SIGNAL_PATH void on_cleanup_signal(int signal_number) {
  const int saved_errno = errno;
  int found;
  if (!change_state(state_working, state_dying, &found)) {
    if (found == state_replacing) {
      // A fault inside the replacement ends the process by it, with the
      // files as they are; any other signal waits until the set is whole.
      if (is_fault(signal_number))
        default_action(signal_number);
      else
        __atomic_store_n(&held_signal, signal_number, __ATOMIC_SEQ_CST);
    }
    errno = saved_errno;
    return;  // already dying on another thread, or held
  }
  remove_live_slots();
  default_action(signal_number);
  raise_now(signal_number);
  errno = saved_errno;
}

// Held while a slot is set up with its file, while the set is replaced and
// while the temporaries are removed; the signal thread takes it before the
// files go, and keeps it: the process ends.
std::mutex slots_mutex;

// The terminating signals the signal thread takes.
sigset_t cleanup_set;
thread_handle signal_thread;

uint32_t take_signals(void*) {
  for (;;) {
    const int s = sigwaitinfo(&cleanup_set, nullptr);
    if (s <= 0) continue;
    std::lock_guard<std::mutex> slots(slots_mutex);
    on_cleanup_signal(s);  // returns only if the process is already dying
  }
}

void set_slot(int slot, const std::string& name) {
  mark_slot(slot, false);
  std::free(slot_names[slot]);
  slot_names[slot] = strdup(name.c_str());
}

// Enters the replacement; never returns if a signal is already removing the
// files.
void begin_replacing() {
  int found;
  if (!change_state(state_working, state_replacing, &found)) {
    for (;;) pause();
  }
}

void end_replacing() {
  __atomic_store_n(&file_state, state_working, __ATOMIC_SEQ_CST);
  if (int s = __atomic_exchange_n(&held_signal, 0, __ATOMIC_SEQ_CST); s != 0)
    on_cleanup_signal(s);
}

std::string reason() { return std::strerror(errno); }

const char letters[gen_file_num] = {'a', 'b', 'c'};

}  // namespace

void install_cleanup_signals() {
  // Every signal whose default action ends the process, but SIGXFSZ.
  const int fixed[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT,
                       SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,   SIGPIPE,
                       SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                       SIGIO,   SIGPWR,  SIGSYS};
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigemptyset(&cleanup_set);
  auto install = [&blocked](int s) {
    struct sigaction current;
    // Signals that were ignored when we started (nohup, a background job)
    // stay ignored, and those blocked stay blocked.
    if (sigaction(s, nullptr, &current) != 0 || current.sa_handler == SIG_IGN ||
        sigismember(&blocked, s) == 1)
      return;
    struct sigaction action {};
    action.sa_handler = on_cleanup_signal;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
    sigaddset(&cleanup_set, s);
  };
  for (int s : fixed) install(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s);
  // A file size limit must show up as a failed write, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // Blocked here and in every thread started later; taken by a thread of
  // their own. Without it, the handlers take them.
  pthread_sigmask(SIG_BLOCK, &cleanup_set, nullptr);
  if (start_thread(&signal_thread, take_signals, nullptr) != 0)
    pthread_sigmask(SIG_UNBLOCK, &cleanup_set, nullptr);
}

bool create_temps(const std::string& dir, const std::string& stem,
                  file_set* set, std::string* error) {
  set->dir = dir;
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) {
    *error = "cannot use folder '" + dir + "': " + reason();
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "'" + dir + "' is not a folder";
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  for (int i = 0; i < gen_file_num; ++i) {
    const std::string name = std::string(1, letters[i]) + stem + ".matrix";
    output_file& file = set->files[i];
    file.final_path = dir + "/" + name;
    {
      std::lock_guard<std::mutex> slots(slots_mutex);
      set_slot(i, dir + "/." + name + ".XXXXXX");
      // mkstemp fills in the name before it creates the file; the handler may
      // see the name of a file that does not exist yet, never the reverse.
      mark_slot(i, true);
      file.fd = mkstemp(slot_names[i]);
      if (file.fd < 0) mark_slot(i, false);
    }
    if (file.fd < 0) {
      *error = "cannot create a file in '" + dir + "': " + reason();
      remove_temps(set);
      return false;
    }
    fchmod(file.fd, 0666 & ~mask);
  }
  return true;
}

void remove_temps(file_set* set) {
  std::lock_guard<std::mutex> slots(slots_mutex);
  for (int i = 0; i < gen_file_num; ++i) {
    if (set->files[i].fd >= 0) close(set->files[i].fd);
    set->files[i].fd = -1;
    if (take_slot(i)) unlink(slot_names[i]);
  }
}

bool replace_set(file_set* set, std::string* error) {
  std::unique_lock<std::mutex> slots(slots_mutex);
  begin_replacing();
  bool aside[gen_file_num] = {};
  bool placed[gen_file_num] = {};
  bool ok = true;
  // The old files aside, each under a fresh hidden name.
  for (int i = 0; i < gen_file_num && ok; ++i) {
    const output_file& file = set->files[i];
    struct stat info;
    if (lstat(file.final_path.c_str(), &info) != 0) continue;  // none yet
    const size_t slash = file.final_path.rfind('/');
    set_slot(
        gen_file_num + i,
        set->dir + "/." + file.final_path.substr(slash + 1) + ".old.XXXXXX");
    mark_slot(gen_file_num + i, true);
    const int fd = mkstemp(slot_names[gen_file_num + i]);
    if (fd < 0) {
      mark_slot(gen_file_num + i, false);
      *error = "cannot create a file in '" + set->dir + "': " + reason();
      ok = false;
      break;
    }
    close(fd);
    if (rename(file.final_path.c_str(), slot_names[gen_file_num + i]) != 0) {
      *error = "cannot move '" + file.final_path + "' aside: " + reason();
      ok = false;
      break;
    }
    aside[i] = true;
  }
  // The new ones in.
  for (int i = 0; i < gen_file_num && ok; ++i) {
    const output_file& file = set->files[i];
    if (rename(slot_names[i], file.final_path.c_str()) != 0) {
      *error = "cannot rename to '" + file.final_path + "': " + reason();
      ok = false;
      break;
    }
    mark_slot(i, false);
    placed[i] = true;
  }
  if (!ok) {
    // Back as it was: the new files to their temporary names, the old ones
    // to their own.
    for (int i = gen_file_num - 1; i >= 0; --i) {
      const char* final_path = set->files[i].final_path.c_str();
      if (placed[i] && rename(final_path, slot_names[i]) == 0)
        mark_slot(i, true);
      const int old = gen_file_num + i;
      if (!take_slot(old)) continue;
      if (!aside[i]) {
        unlink(slot_names[old]);  // the empty name made for it
      } else if (rename(slot_names[old], final_path) != 0) {
        // Never removed: the old file keeps its hidden name.
        *error +=
            std::string("; the old file stays as '") + slot_names[old] + "'";
      }
    }
  }
  end_replacing();
  slots.unlock();
  // The old files go after the set is whole.
  for (int i = 0; i < gen_file_num; ++i)
    if (ok && take_slot(gen_file_num + i)) unlink(slot_names[gen_file_num + i]);
  return ok;
}

bool publish(file_set* set, std::string* error) {
  // One run at a time publishes into a folder: an exclusive lock on the
  // folder itself, released when the descriptor is closed.
  const int dir_fd = open(set->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    *error = "cannot use folder '" + set->dir + "': " + reason();
    return false;
  }
  int locked;
  while ((locked = flock(dir_fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    *error = "cannot lock folder '" + set->dir + "': " + reason();
    close(dir_fd);
    return false;
  }
  // Every target absent or a regular file before anything is renamed.
  for (const output_file& file : set->files) {
    struct stat info;
    if (lstat(file.final_path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      *error = "cannot replace '" + file.final_path + "': " + reason();
      close(dir_fd);
      return false;
    }
    if (!S_ISREG(info.st_mode)) {
      *error = "cannot replace '" + file.final_path + "': " +
               (S_ISDIR(info.st_mode) ? "it is a folder"
                                      : "it is not a regular file");
      close(dir_fd);
      return false;
    }
  }
  const bool ok = replace_set(set, error);
  if (ok) fsync(dir_fd);
  close(dir_fd);
  return ok;
}
