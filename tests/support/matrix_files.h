// SPDX-License-Identifier: BSD-3-Clause
// Matrix files of the tests: the .matrix encoding, files and file sets
// written into temporary folders, folder listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/matrices.h"

// A temporary folder, removed with everything in it at the end.
struct temp_dir {
  std::string path;
  temp_dir();  // in the system's temporary folder (TMPDIR, else /tmp)
  explicit temp_dir(const std::string& parent);
  ~temp_dir();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// The .matrix encoding: int32 width, int32 height, elements row-major.
std::vector<unsigned char> matrix_bytes(const dense& m);
// A header that gives width x height, followed by element_num zero elements
// (any number: a header may lie about the elements that follow).
std::vector<unsigned char> header_bytes(int32_t width, int32_t height,
                                        size_t element_num = 0);
void write_matrix_file(const std::string& path, const dense& m);
void write_bytes(const std::string& path, const std::vector<unsigned char>& b);

// The files aN.matrix, bN.matrix and cN.matrix of `in` in a folder.
void write_inputs(const temp_dir& dir, const std::string& n,
                  const product_inputs& in);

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
