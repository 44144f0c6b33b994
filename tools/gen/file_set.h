// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen's three output files as one set: written under temporary names,
// then published together, or not at all.
//
// Temporaries. Each file is written under a hidden name in the target folder
// (".aN.matrix.XXXXXX"). Every signal whose default action ends the process,
// unless it was ignored or blocked when the program started, removes the
// temporaries first and then ends the process by that signal; a signal that
// arrives while the set is being replaced, or while a temporary is being
// made, waits until that step is done. The signals are blocked in every
// thread of the work and taken by a thread of their own, so a fault of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL raised by an instruction)
// ends it at once by that signal and may leave the temporaries; abort removes
// them.
//
// Publishing. Runs into one folder are serialised by an exclusive flock on
// the folder itself. Every target must be absent or a regular file; then the
// old files are moved aside under hidden names, the new ones renamed in, and
// the old ones deleted (freeing their blocks is the slow part, and it happens
// after the set is whole). A rename that fails puts back what was already
// moved. Three names cannot be replaced in one step: between the first and
// the last rename in (a few microseconds) a reader can see a mixed set, and a
// process killed by SIGKILL inside that window leaves one.
#pragma once

#include <string>

constexpr int gen_file_num = 3;

struct output_file {
  std::string final_path;
  int fd = -1;  // the open temporary, until written
};

struct file_set {
  std::string dir;
  output_file files[gen_file_num];  // A, B, C
};

// Sets every terminating signal that is not ignored or blocked to remove the
// temporaries, blocks them in the calling thread (and so in every thread it
// starts later) and starts the thread that takes them; a file size limit
// becomes a failed write (SIGXFSZ ignored). Called before any other thread
// starts.
void install_cleanup_signals();

// Creates the three temporaries for aN, bN and cN.matrix in `dir` up front,
// so that a folder that cannot take them fails before any work. On failure
// the ones made are removed.
bool create_temps(const std::string& dir, const std::string& stem,
                  file_set* set, std::string* error);

// Closes what is open and removes the temporaries.
void remove_temps(file_set* set);

// Publishes the written temporaries: the folder's lock, the check of every
// target, the replacement, a sync of the folder. On failure the older files
// are as they were and *error says why (the temporaries stay for
// remove_temps).
bool publish(file_set* set, std::string* error);

// The replacement step alone, without the lock and the check of the targets:
// old files aside, new ones in, old ones deleted; any failed rename puts back
// what was moved.
bool replace_set(file_set* set, std::string* error);
