// SPDX-License-Identifier: BSD-3-Clause
#include "platform/caches.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "platform/text.h"

namespace {

// Takes the first line only, without its newline, so callers can compare the text exactly. A file
// that opens but holds nothing fails as well, since getline then extracts nothing.
bool read_line(const std::string& path, std::string* line, std::string* error) {
  std::ifstream in(path);
  if (!in || !std::getline(in, *line)) {
    *error = "cannot read " + printable(path);
    return false;
  }
  return true;
}

// Reads decimal digits from *at on and leaves *at on the first character that is not one, so the
// caller decides what may follow. No digits at all is a failure, which is how empty text and a
// missing number are caught.
bool parse_number(const std::string& text, size_t* at, uint64_t* value) {
  const size_t start = *at;
  uint64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    // Tested before the multiplication: up to this bound v * 10 + 9 still fits in 64 bits,
    // whatever the next digit.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(text[*at] - '0');
    ++*at;
  }
  *value = v;
  return *at > start;
}

}  // namespace

bool parse_cache_size(const std::string& text, uint64_t* bytes) {
  size_t at = 0;
  uint64_t value = 0;
  if (!parse_number(text, &at, &value) || value == 0) return false;
  uint64_t scale = 1;
  if (at < text.size()) {
    if (text[at] == 'K')
      scale = uint64_t{1} << 10;
    else if (text[at] == 'M')
      scale = uint64_t{1} << 20;
    else if (text[at] == 'G')
      scale = uint64_t{1} << 30;
    else
      return false;
    ++at;
  }
  // Only one suffix letter is taken, so "32KB" stops at the B and fails. Dividing the limit by the
  // scale finds an overflow without causing one.
  if (at != text.size() || value > UINT64_MAX / scale) return false;
  *bytes = value * scale;
  return true;
}

// Each turn needs a number first, so an empty list and a trailing comma ("0-7,") both fail in
// parse_number. *cpus is written only once the whole text has parsed.
bool parse_cpu_list(const std::string& text, std::vector<int>* cpus) {
  std::vector<int> out;
  size_t at = 0;
  while (true) {
    uint64_t first = 0;
    // The bound also limits how many entries one range can add, and keeps the cast to int exact.
    if (!parse_number(text, &at, &first) || first > 65535) return false;
    uint64_t last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (!parse_number(text, &at, &last) || last > 65535 || last < first)
        return false;
    }
    for (uint64_t c = first; c <= last; ++c) out.push_back(int(c));
    if (at == text.size()) break;
    if (text[at] != ',') return false;
    ++at;
  }
  *cpus = std::move(out);
  return true;
}

bool read_caches(const std::string& cpu_dir, std::vector<cache_level>* caches,
                 std::string* error) {
  const std::string folder = cpu_dir + "/cache";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *error = "cannot read the cache description " + printable(folder) + ": " +
             std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("index", 0) == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the first error reported the same on each run.
  // "index10" comes before "index2" here, which does no harm because the result is sorted by level
  // below.
  std::sort(names.begin(), names.end());
  std::vector<cache_level> out;
  for (const std::string& name : names) {
    const std::string base = folder + "/" + name + "/";
    std::string level, type, size, shared;
    if (!read_line(base + "type", &type, error)) return false;
    // Decided before the other files are read, so an instruction cache with an unreadable size
    // does not fail the call.
    if (type == "Instruction") continue;
    if (!read_line(base + "level", &level, error) ||
        !read_line(base + "size", &size, error) ||
        !read_line(base + "shared_cpu_list", &shared, error))
      return false;
    cache_level c;
    uint64_t value = 0;
    size_t at = 0;
    if (!parse_number(level, &at, &value) || at != level.size() || value < 1 ||
        value > 9) {
      *error = base + "level holds '" + printable(level) + "'";
      return false;
    }
    c.level = int(value);
    c.type = type;
    if (type != "Data" && type != "Unified") {
      *error = base + "type holds '" + printable(type) + "'";
      return false;
    }
    if (!parse_cache_size(size, &c.size)) {
      *error = base + "size holds '" + printable(size) + "'";
      return false;
    }
    if (!parse_cpu_list(shared, &c.shared_cpus)) {
      *error = base + "shared_cpu_list holds '" + printable(shared) + "'";
      return false;
    }
    out.push_back(std::move(c));
  }
  if (out.empty()) {
    *error = "no data cache is described in " + printable(folder);
    return false;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const cache_level& x, const cache_level& y) {
                     return x.level < y.level;
                   });
  // The sort has put equal levels side by side, so comparing neighbours finds each duplicate.
  // Callers look a level up by its first match and rely on there being one.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].level == out[i - 1].level) {
      *error = printable(folder) + " describes two data caches at level " +
               std::to_string(out[i].level);
      return false;
    }
  *caches = std::move(out);
  return true;
}

uint64_t host_cache_bytes(int level, uint64_t fallback) {
  // Initialized on the first call, once even with several threads calling. A failed read is kept
  // too, as an empty list, so later calls return their fallback without trying again.
  static const std::vector<cache_level> caches = [] {
    std::vector<cache_level> read;
    std::string error;
    if (!read_caches("/sys/devices/system/cpu/cpu0", &read, &error))
      read.clear();
    return read;
  }();
  for (const cache_level& c : caches)
    if (c.level == level) return c.size;
  return fallback;
}

std::vector<working_set> working_sets(
    const std::vector<int>& cpus,
    const std::vector<std::vector<cache_level>>& caches_of) {
  std::vector<working_set> sets;
  if (cpus.empty() || caches_of.size() != cpus.size()) return sets;
  const std::set<int> used(cpus.begin(), cpus.end());
  const uint64_t threads = cpus.size();
  // The levels every processor in use has.
  std::set<int> levels;
  for (const cache_level& c : caches_of[0]) levels.insert(c.level);
  uint64_t last_share = 0;
  uint64_t last_total = 0;
  for (int level : levels) {
    uint64_t share = UINT64_MAX;
    std::map<std::vector<int>, uint64_t> instances;
    bool everywhere = true;
    for (const std::vector<cache_level>& caches : caches_of) {
      auto c =
          std::find_if(caches.begin(), caches.end(),
                       [&](const cache_level& x) { return x.level == level; });
      if (c == caches.end()) {
        // A level missing on one processor ends the walk, higher levels included; last_total stays
        // that of the last level they all have.
        everywhere = false;
        break;
      }
      uint64_t sharing = 0;
      for (int cpu : c->shared_cpus) sharing += used.count(cpu);
      // Keeps the division below defined when the cache's list names none of the processors in
      // use.
      if (sharing == 0) sharing = 1;
      share = std::min(share, c->size / sharing);
      // Keyed by the sharing list, so an instance seen from several processors counts once in the
      // total.
      instances[c->shared_cpus] = c->size;
    }
    if (!everywhere) break;
    uint64_t total = 0;
    for (const auto& instance : instances) total += instance.second;
    last_total = total;
    // For a 32 KiB cache with one thread: 32768 / 4 * 3 = 24576, already six times 4096; with two
    // threads sharing it, 12288.
    const uint64_t bytes = share / 4 * 3 / 4096 * 4096;
    // The reduced bytes are held against the full share of the levels before: after a share of 32
    // KiB, one of 40 KiB gives 28672 bytes and is left out.
    if (bytes > last_share)
      sets.push_back({"L" + std::to_string(level), bytes});
    last_share = std::max(last_share, share);
  }
  // With no common level last_total is 0 and the 64 MiB floor applies. Three threads then get
  // 22369621 bytes each, rounded up to 22372352.
  uint64_t memory = std::max(last_total * 16, uint64_t{64} << 20);
  sets.push_back({"memory", (memory / threads + 4095) / 4096 * 4096});
  return sets;
}
