// SPDX-License-Identifier: BSD-3-Clause
// Worker threads: start one on a function with one pointer argument, then wait
// for a whole array of them. POSIX threads underneath; there is no limit on the
// number of handles a wait covers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

using thread_entry = uint32_t (*)(void* arg);

// One started thread. The record must stay at its address until the thread has
// been joined: the new thread reads `entry` and `arg` from it.
struct thread_handle {
  pthread_t thread;
  thread_entry entry;
  void* arg;
};

// Starts entry(arg) on a new thread that runs at once. Returns 0, or the errno
// value that says why no thread was started (the handle is then unusable).
int start_thread(thread_handle* handle, thread_entry entry, void* arg);

// Returns once each of the `count` threads has ended, and releases them,
// handle 0 first. The threads' exit codes are not read.
void join_threads(thread_handle* handles, int32_t count);

// Describes the system's limits on threads, for a message after start_thread
// failed ("threads-max 123456, ulimit -u 7890, vm.max_map_count 65530,
// stack 256 KiB per worker").
const char* thread_limits_text();

// The same for threads of `stack_bytes` of stack each.
const char* thread_limits_text_for_stack(size_t stack_bytes);
