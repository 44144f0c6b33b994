// SPDX-License-Identifier: BSD-3-Clause
#include "platform/text.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string vformat_text(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    std::vsnprintf(&text[0], text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

// All of `size` bytes to `fd`; false with errno set when a write fails. A
// descriptor left non-blocking by whoever started the program (a pipe whose
// reader is slow) is waited for, not taken for a failed write.
bool write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      return false;
    }
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string cut_at_character(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The first byte left out: a continuation byte (10xxxxxx) means the cut
  // falls inside a character, which began at most three bytes before it.
  size_t cut = max_bytes;
  auto continues = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  size_t back = 0;
  while (back < 3 && cut - back > 0 && continues(cut - back)) ++back;
  const unsigned char lead = static_cast<unsigned char>(text[cut - back]);
  const size_t length = lead >= 0xF0   ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 1;
  // A lead byte whose character reaches past the cut: leave it out whole.
  if (back > 0 && lead >= 0xC0 && length > back) cut -= back;
  return text.substr(0, cut) + "...";
}

std::string format_text(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat_text(fmt, args);
  va_end(args);
  return text;
}

failure make_failure(int status, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  failure f{status, vformat_text(fmt, args)};
  va_end(args);
  return f;
}

const char* called_name(int argc, char** argv, const char* fallback) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return fallback;
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash != nullptr ? slash + 1 : argv[0];
  return name[0] != '\0' ? name : fallback;
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

int write_failure(const char* program, const failure& f) {
  const std::string line =
      printable(program) + ": " + printable(f.message) + "\n";
  const int saved = errno;
  // The status is the failure's even when standard error is a closed pipe;
  // nothing is left to report a failure of this write to.
  ignore_broken_pipes();
  (void)write_all(2, line.data(), line.size());
  errno = saved;
  return f.status;
}

bool write_standard_output(const char* bytes, size_t size) {
  return write_all(1, bytes, size);
}
