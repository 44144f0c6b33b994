// SPDX-License-Identifier: BSD-3-Clause
// Text the programs write: the one line of a failure, and standard output
// that reports a write it could not make instead of dying of SIGPIPE.
//
// One policy for every program: a step that cannot go on returns a failure
// (its exit status and the reason, as plain text of any bytes); only the
// program's top writes it, once, with write_failure.
#pragma once

#include <cstddef>
#include <string>

// `text` with every byte that could break or hide a line written as an escape:
// line feed "\n", carriage return "\r", tab "\t", other control bytes and DEL
// "\xHH", and the backslash itself "\\". Other bytes are kept as they are.
std::string printable(const std::string& text);

// At most `max_bytes` bytes of `text` for a message that quotes it (an
// environment value, say), cut where a UTF-8 character begins, never inside
// one, and followed by "..." when anything was cut. Bytes that are not UTF-8
// are cut at `max_bytes`.
std::string cut_at_character(const std::string& text, size_t max_bytes);

// printf into a string of any length.
std::string format_text(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// How a step ended: status 0 (and no message) when the run goes on;
// otherwise the program's exit status and the reason. The message is the
// raw text (file names and arguments as given); write_failure escapes it.
struct failure {
  int status = 0;
  std::string message;

  bool failed() const { return status != 0; }
};

// A failure with status `status` and a printf-formatted message.
failure make_failure(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The one place a failure is written: "<program>: <message>\n", both
// through printable(), on standard error in a single write, whatever its
// length; standard error that is a closed pipe loses the line, not the
// status (SIGPIPE is ignored first). Returns f.status, so that a program's
// top can end with `return write_failure(...)`.
int write_failure(const char* program, const failure& f);

// The name the program was called by, for its messages: the last part of
// argv[0] ("bin/vantor_gen" gives "vantor_gen"), or `fallback` when there is
// none (no argv[0], an empty one, or one ending in a slash).
const char* called_name(int argc, char** argv, const char* fallback);

// Output to a closed pipe becomes a write that fails with EPIPE, reported
// like a full device, instead of SIGPIPE ending the process unseen.
void ignore_broken_pipes();

// Writes all `size` bytes to standard output (file descriptor 1, unbuffered),
// across short writes, EINTR and a non-blocking descriptor that is full for
// now. False, with errno set, when it cannot.
bool write_standard_output(const char* bytes, size_t size);
