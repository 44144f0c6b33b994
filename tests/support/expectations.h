// SPDX-License-Identifier: BSD-3-Clause
// Expectations on what a program printed: the report's lines, a completed
// run, a failure of one line.
#pragma once

#include <cstddef>
#include <string>

#include "support/processes.h"

// The report's first line for a difference sum, as the programs print it.
std::string check_line(double sum);

// Digits from `at` on; returns the position after them (at when none).
size_t skip_digits(const std::string& text, size_t at);

// "T= <digits>.<digit>(ms)\n"
bool is_time_line(const std::string& line);

// A completed run: exit 0, nothing on standard error, the expected check line
// and a time line on standard output.
void expect_report(const run_result& r, const std::string& check);

// One line on standard error that starts with the program's name and holds
// `part`; nothing on standard output; exit `status`.
void expect_failure(const run_result& r, const char* program, int status,
                    const std::string& part);
