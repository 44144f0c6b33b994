// SPDX-License-Identifier: BSD-3-Clause
// Shared by the vantor_gen tests: file contents, folder listings and the names
// of a file set.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "test_support.h"

// The whole contents of a file; empty when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, without "." and "..".
inline std::set<std::string> folder_entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// aN.matrix, bN.matrix and cN.matrix.
inline std::set<std::string> matrix_names(const std::string& n) {
  return {"a" + n + ".matrix", "b" + n + ".matrix", "c" + n + ".matrix"};
}

// An old set for N: each of its three files holds "old".
inline void write_old_set(const temp_dir& dir, const std::string& n) {
  for (const auto& name : matrix_names(n))
    write_bytes(dir.file(name), {'o', 'l', 'd'});
}
