// SPDX-License-Identifier: BSD-3-Clause
// Text for the one-line messages the programs write.
#pragma once

#include <string>

// `text` with every byte that could break or hide a line written as an escape:
// line feed "\n", carriage return "\r", tab "\t", other control bytes and DEL
// "\xHH", and the backslash itself "\\". Other bytes are kept as they are.
std::string printable(const std::string& text);

// printf into a string of any length.
std::string format_text(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
