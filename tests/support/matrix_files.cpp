// SPDX-License-Identifier: BSD-3-Clause
#include "support/matrix_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

// Encodes dense matrices as .matrix bytes, writes them to disk and manages the temporary folders
// that hold them. A matrix passes through matrix_bytes, which builds on header_bytes, and then
// through write_bytes; write_inputs does this for a set of three. A temp_dir must outlive the use
// of its files, as its destructor deletes the folder.
std::vector<unsigned char> header_bytes(int32_t width, int32_t height,
                                        size_t element_num) {
  // The header takes 8 bytes and each element 4, so a 2 x 3 matrix needs 32.
  std::vector<unsigned char> b(8 + 4 * element_num, 0);
  std::memcpy(b.data(), &width, 4);
  std::memcpy(b.data() + 4, &height, 4);
  return b;
}

std::vector<unsigned char> matrix_bytes(const dense& m) {
  std::vector<unsigned char> b = header_bytes(m.cols, m.rows, m.v.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!m.v.empty()) std::memcpy(b.data() + 8, m.v.data(), 4 * m.v.size());
  return b;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

void write_matrix_file(const std::string& path, const dense& m) {
  write_bytes(path, matrix_bytes(m));
}

void write_inputs(const temp_dir& dir, const std::string& n,
                  const product_inputs& in) {
  write_matrix_file(dir.file("a" + n + ".matrix"), in.a);
  write_matrix_file(dir.file("b" + n + ".matrix"), in.b);
  write_matrix_file(dir.file("c" + n + ".matrix"), in.c);
}

namespace {

// TMPDIR when it names something, else /tmp.
std::string temporary_folder() {
  const char* named = std::getenv("TMPDIR");
  return named != nullptr && *named != '\0' ? named : "/tmp";
}

}  // namespace

temp_dir::temp_dir() : temp_dir(temporary_folder()) {}

temp_dir::temp_dir(const std::string& parent) {
  std::string pattern =
      (std::filesystem::path(parent) / "vantor-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy
  // of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
}

// Each entry gets its permissions back before the iterator moves on and descends into it, so a
// closed folder can be opened in time.
temp_dir::~temp_dir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away, then remove.
  for (auto& entry : std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied,
           ignored))
    std::filesystem::permissions(entry.path(),
                                 std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}
