// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen's command line: the options, their reading, the help text and
// the exit statuses.
#pragma once

#include <cstdint>
#include <string>

enum gen_exit : int {
  gen_ok = 0,
  gen_bad_arguments = 2,
  gen_no_memory = 3,
  gen_write_failed = 4,
  gen_output_failed = 6,  // the help or version text could not be written
};

enum class value_kind { integers, floats };

struct gen_options {
  std::string stem;  // N as typed
  value_kind values = value_kind::integers;
  uint64_t seed = 1;
  int32_t rows = 0;   // of A and C
  int32_t inner = 0;  // columns of A, rows of B
  int32_t cols = 0;   // of B and C
  std::string dir = ".";
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// The help text, whole: the usage line and what follows it.
extern const char gen_help_text[];

// Fills *options from the command line; on a bad argument returns false with
// the reason in *error (user text in it as typed: write_failure escapes it).
bool parse_options(int argc, char** argv, gen_options* options,
                   std::string* error);
