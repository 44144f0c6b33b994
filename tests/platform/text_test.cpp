// SPDX-License-Identifier: BSD-3-Clause
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A value quoted in a message is cut where a character begins: what is kept
// is whole UTF-8, "..." says that something was cut, and a value that fits
// is kept as it is.
TEST(Text, QuotedValuesAreCutAtACharacterBoundary) {
  const std::string matrix = "\xE7\x9F\xA9\xE9\x98\xB5";  // two characters
  const std::string euro = "\xE2\x82\xAC";
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  const std::string accent = "\xC3\xA9";
  struct cut_case {
    std::string text;
    size_t max_bytes;
    std::string kept;
  };
  const cut_case cases[] = {
      {"avx2", 40, "avx2"},
      {"avx2", 4, "avx2"},
      {"avx512f", 4, "avx5..."},
      {"", 0, ""},
      {"ab" + matrix, 8, "ab" + matrix},
      {"ab" + matrix, 7, "ab" + matrix.substr(0, 3) + "..."},
      {"ab" + matrix, 6, "ab" + matrix.substr(0, 3) + "..."},
      {"ab" + matrix, 5, "ab" + matrix.substr(0, 3) + "..."},
      {"ab" + matrix, 4, "ab..."},
      {"ab" + matrix, 3, "ab..."},
      {"ab" + matrix, 2, "ab..."},
      {euro + euro, 5, euro + "..."},
      {euro + euro, 1, "..."},
      {"x" + face + "y", 4, "x..."},
      {"x" + face + "y", 5, "x" + face + "..."},
      {accent + accent + accent, 3, accent + "..."},
      {std::string(39, 'a') + euro, 40, std::string(39, 'a') + "..."},
      // Not UTF-8 (GBK bytes, stray continuation bytes): cut at the bound.
      {"\xBE\xD8\xD5\xF3", 3, "\xBE\xD8\xD5..."},
      {"\x80\x80\x80\x80\x80\x80", 2, "\x80\x80..."},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(printable(c.text) + " to " + std::to_string(c.max_bytes));
    EXPECT_EQ(cut_at_character(c.text, c.max_bytes), c.kept);
  }
}

TEST(Text, CalledNameIsTheLastPartOfArgv0) {
  struct name_case {
    const char* argv0;
    int argc;
    const char* name;
  };
  const name_case cases[] = {
      {"vantor_gen", 1, "vantor_gen"}, {"/usr/bin/vantor_gen", 1, "vantor_gen"},
      {"./build/my-gen", 3, "my-gen"}, {"", 1, "fallback"},
      {"dir/", 1, "fallback"},         {nullptr, 1, "fallback"},
      {"vantor_gen", 0, "fallback"},
  };
  for (const name_case& c : cases) {
    char* argv[] = {const_cast<char*>(c.argv0), nullptr};
    EXPECT_STREQ(called_name(c.argc, argv, "fallback"), c.name)
        << (c.argv0 != nullptr ? c.argv0 : "(null)");
  }
}

}  // namespace
