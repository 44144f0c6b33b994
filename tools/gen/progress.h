// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen's progress: one line on standard error, rewritten in place for
// each phase; only when standard error is a terminal and the run is large
// enough to wait for.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

using seconds_clock = std::chrono::steady_clock;

inline double seconds_since(seconds_clock::time_point start) {
  return std::chrono::duration<double>(seconds_clock::now() - start).count();
}

struct progress_line {
  bool on = false;
  size_t shown = 0;
  void show(const std::string& text) {
    if (!on) return;
    std::string line = "\rvantor_gen: " + text;
    size_t length = line.size();
    if (length < shown) line.append(shown - length, ' ');
    shown = length;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void clear() {
    if (!on || shown == 0) return;
    std::fprintf(stderr, "\r%*s\r", int(shown), "");
    std::fflush(stderr);
    shown = 0;
  }
};

// Seconds of each phase, for --verbose.
struct phase_times {
  double generate = 0;
  double product = 0;
  double write_operands = 0;  // A and B, while the product runs
  double write_product = 0;
  double read_back = 0;  // int values: blocks of A and B read for the product
  double total = 0;
};
