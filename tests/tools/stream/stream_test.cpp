// SPDX-License-Identifier: BSD-3-Clause
// vantor_stream: the sysfs cache description read from fake trees, the
// working sets chosen from it against hand-computed sizes, and the program's
// lines, statuses and messages.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/caches.h"
#include "platform/cpu.h"
#include "support/expectations.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

// Checks vantor_stream from two sides: the functions that read and size caches are called
// directly, and the built program is run as a child process whose output, errors and status are
// examined. Fake sysfs folders go through read_caches, while hand-built cache lists go into
// working_sets. The program tests then call the same functions on this machine's real sysfs, so
// the expected byte counts come from the caches the program itself sees. That agreement depends on
// the test and the program starting from the same lowest processor of the affinity mask.
const std::string stream = VANTOR_STREAM_PATH;

TEST(StreamCaches, SizesAndCpuLists) {
  // A zero in the second column marks text that must be refused, so "0K" counts as malformed and
  // not as an empty cache. The last two rows cover overflow: the first number does not fit in 64
  // bits at all, while 18014398509481984 is 2^54 and fits, but times 2^30 it would wrap to zero.
  const std::vector<std::pair<std::string, uint64_t>> sizes = {
      {"32K", 32768},
      {"8192K", 8388608},
      {"1M", 1048576},
      {"512", 512},
      {"2G", 2147483648},
      {"", 0},
      {"K", 0},
      {"0K", 0},
      {"32k", 0},
      {"32KB", 0},
      {" 32K", 0},
      {"-1K", 0},
      {"99999999999999999999", 0},
      {"18014398509481984G", 0}};
  for (const auto& c : sizes) {
    uint64_t bytes = 0;
    EXPECT_EQ(parse_cache_size(c.first, &bytes), c.second != 0) << c.first;
    if (c.second != 0) {
      EXPECT_EQ(bytes, c.second) << c.first;
    }
  }
  // An empty list in the second column means refusal. A single bad piece spoils the whole text:
  // "0," is refused although its first number is good, and "3-1" is refused rather than read
  // backwards or as no processors.
  const std::vector<std::pair<std::string, std::vector<int>>> lists = {
      {"0", {0}},
      {"0-3", {0, 1, 2, 3}},
      {"0-1,4,6-7", {0, 1, 4, 6, 7}},
      {"", {}},
      {"3-1", {}},
      {"0,", {}},
      {"0-", {}},
      {"a", {}},
      {"70000", {}}};
  for (const auto& c : lists) {
    std::vector<int> cpus;
    EXPECT_EQ(parse_cpu_list(c.first, &cpus), !c.second.empty()) << c.first;
    if (!c.second.empty()) {
      EXPECT_EQ(cpus, c.second) << c.first;
    }
  }
}

// The newline mirrors sysfs, whose files end in one, so the reader has to drop it before parsing.
// The temporary stream closes at the end of the statement, which puts the text on disk before a
// test reads it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
}

// A cpu folder with index<i> = {level, type, size, shared}.
std::string fake_cpu(const temp_dir& dir,
                     const std::vector<std::vector<std::string>>& caches) {
  // mkdir makes one level at a time, so the parents come first. The name is fixed, so two trees in
  // one temp_dir would mix their index folders; callers use a fresh directory for each tree.
  const std::string cpu = dir.file("cpu0");
  mkdir(cpu.c_str(), 0755);
  mkdir((cpu + "/cache").c_str(), 0755);
  for (size_t i = 0; i < caches.size(); ++i) {
    const std::string index = cpu + "/cache/index" + std::to_string(i);
    mkdir(index.c_str(), 0755);
    const char* names[] = {"level", "type", "size", "shared_cpu_list"};
    // A row may be shorter than four fields, and the files for the rest are then not created. The
    // row {"1", "Data", "32K"} uses this to leave out shared_cpu_list. A longer row would run past
    // names.
    for (size_t f = 0; f < caches[i].size(); ++f)
      write_file(index + "/" + names[f], caches[i][f]);
  }
  return cpu;
}

TEST(StreamCaches, ReadsDataCachesByLevelAndRefusesMalformedOnes) {
  {
    temp_dir dir;
    // Level 2 is deliberately index0, so the checks below pass only if the result is sorted by
    // level and not by folder number. The instruction cache must be dropped, which turns four
    // folders into three entries.
    const std::string cpu = fake_cpu(dir, {{"2", "Unified", "512K", "0"},
                                           {"1", "Data", "32K", "0"},
                                           {"1", "Instruction", "64K", "0"},
                                           {"3", "Unified", "8192K", "0-7"}});
    std::vector<cache_level> caches;
    std::string error;
    ASSERT_TRUE(read_caches(cpu, &caches, &error)) << error;
    ASSERT_EQ(caches.size(), 3u);
    EXPECT_EQ(caches[0].level, 1);
    EXPECT_EQ(caches[0].size, 32768u);
    EXPECT_EQ(caches[1].type, "Unified");
    EXPECT_EQ(caches[1].size, 524288u);
    EXPECT_EQ(caches[2].shared_cpus.size(), 8u);
  }
  // Each malformed tree, and the part of the message that names it.
  const std::vector<
      std::pair<std::vector<std::vector<std::string>>, std::string>>
      bad = {
          {{}, "no data cache"},
          {{{"1", "Data", "32 K", "0"}}, "size holds '32 K'"},
          {{{"x", "Data", "32K", "0"}}, "level holds 'x'"},
          {{{"1", "Data", "32K", "0-"}}, "shared_cpu_list holds '0-'"},
          {{{"1", "Data", "32K"}}, "cannot read"},
          {{{"1", "Weird", "32K", "0"}}, "type holds 'Weird'"},
          {{{"1", "Data", "32K", "0"}, {"1", "Unified", "64K", "0"}},
           "two data caches at level 1"},
      };
  // The expected text is the part of the message that names the offending file and its content, so
  // a tree refused for some other reason still fails the test.
  for (const auto& c : bad) {
    temp_dir dir;
    const std::string cpu = fake_cpu(dir, c.first);
    std::vector<cache_level> caches;
    std::string error;
    EXPECT_FALSE(read_caches(cpu, &caches, &error)) << c.second;
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
  }
  std::vector<cache_level> caches;
  std::string error;
  EXPECT_FALSE(read_caches("/nonexistent/cpu0", &caches, &error));
  EXPECT_NE(error.find("/nonexistent/cpu0/cache"), std::string::npos) << error;
}

// Builds one entry as read_caches would return it, without touching the file system. Level 1 is
// typed Data and higher levels Unified.
cache_level level(int k, uint64_t size, std::vector<int> shared) {
  cache_level c;
  c.level = k;
  c.type = k == 1 ? "Data" : "Unified";
  c.size = size;
  c.shared_cpus = std::move(shared);
  return c;
}

// This machine's shape: private 32 KiB L1 and 512 KiB L2 per processor, one
// 8 MiB L3 shared by processors 0-7. Sizes worked by hand from the rule in
// caches.h.
TEST(StreamCaches, WorkingSetsSitInTheirLevel) {
  auto caches_of = [](int cpu) {
    return std::vector<cache_level>{
        level(1, 32768, {cpu}), level(2, 524288, {cpu}),
        level(3, 8388608, {0, 1, 2, 3, 4, 5, 6, 7})};
  };
  struct row {
    std::vector<int> cpus;
    std::map<std::string, uint64_t> expected;
  };
  const std::vector<row> rows = {
      // 1 thread: 3/4 of 32 KiB, of 512 KiB, of 8 MiB; 16 x 8 MiB.
      {{0},
       {{"L1", 24576}, {"L2", 393216}, {"L3", 6291456}, {"memory", 134217728}}},
      // 8 threads on one L3: 3/4 of 1 MiB each (above the 512 KiB of L2).
      {{0, 1, 2, 3, 4, 5, 6, 7},
       {{"L1", 24576}, {"L2", 393216}, {"L3", 786432}, {"memory", 16777216}}},
      // 4 threads: 3/4 of 2 MiB each.
      {{0, 1, 2, 3},
       {{"L1", 24576}, {"L2", 393216}, {"L3", 1572864}, {"memory", 33554432}}},
  };
  for (const row& r : rows) {
    // The two arguments run in parallel: of[i] holds the caches of processor cpus[i], so both must
    // be filled in the same order.
    std::vector<std::vector<cache_level>> of;
    for (int cpu : r.cpus) of.push_back(caches_of(cpu));
    std::map<std::string, uint64_t> got;
    for (const working_set& w : working_sets(r.cpus, of))
      got[w.level] = w.bytes_per_thread;
    // Comparing whole maps also catches a level that should have been left out, not just a wrong
    // size.
    EXPECT_EQ(got, r.expected) << r.cpus.size() << " threads";
  }
  // 16 threads on one 8 MiB L3: 512 KiB each is no more than L2, so L3 is
  // left out; memory is at least 64 MiB in all.
  std::vector<int> cpus;
  std::vector<std::vector<cache_level>> of;
  for (int cpu = 0; cpu < 16; ++cpu) {
    cpus.push_back(cpu);
    // Here the L3 lists all sixteen processors, unlike caches_of above, so every thread shares the
    // one cache. The memory set of 8388608 bytes per thread makes 128 MiB in all, 16 times the L3.
    std::vector<int> all;
    for (int c = 0; c < 16; ++c) all.push_back(c);
    of.push_back({level(1, 32768, {cpu}), level(2, 524288, {cpu}),
                  level(3, 8388608, all)});
  }
  std::map<std::string, uint64_t> got;
  for (const working_set& w : working_sets(cpus, of))
    got[w.level] = w.bytes_per_thread;
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{
                     {"L1", 24576}, {"L2", 393216}, {"memory", 8388608}}));
}

// Blank lines are kept and an unterminated last line still counts, so stray output shows up as an
// extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The real program, quickly: its lines in the documented shape and order,
// and working sets that agree with this machine's sysfs.
TEST(StreamProgram, CacheLinesThenOneLinePerThreadCountLevelAndStream) {
  temp_dir dir;
  const run_result r =
      run_program(stream, {"--trials", "1", "--min-ms", "1", "2"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<cache_level> caches;
  std::string error;
  // The first processor of this test's mask is the program's too.
  cpu_set_t mask;
  // A child process inherits the affinity mask, which is why the lowest set bit found here is also
  // the program's first processor.
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  ASSERT_TRUE(read_caches("/sys/devices/system/cpu/cpu" + std::to_string(first),
                          &caches, &error))
      << error;
  const std::vector<std::string> lines = lines_of(r.out);
  // Requires at least one stream line after the cache lines, and keeps the indexing in the next
  // loop within range.
  ASSERT_GT(lines.size(), caches.size());
  for (size_t i = 0; i < caches.size(); ++i)
    EXPECT_EQ(lines[i].rfind("cache level=" + std::to_string(caches[i].level) +
                                 " type=" + caches[i].type + " size=" +
                                 std::to_string(caches[i].size) + " ",
                             0),
              0u)
        << lines[i];
  // The groups are, in order, stream, level, threads, bytes, instruction set and rate; the checks
  // below refer to them by number.
  const std::regex shape(
      "(read|readwrite|triad) level=(L[1-9]|memory) threads=([12]) "
      "bytes=([0-9]+) isa=(sse2|avx2|avx512|plain) ([0-9]+\\.[0-9]{2}) GB/s");
  // The vector streams use the widest vectors this processor runs.
  const std::string widest = cpu_runs_avx512() ? "avx512"
                             : cpu_runs_avx2() ? "avx2"
                                               : "sse2";
  std::vector<std::string> order;
  for (size_t i = caches.size(); i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_GT(std::stod(m[6]), 0.0) << lines[i];
    order.push_back(m[3].str() + " " + m[2].str() + " " + m[1].str());
    EXPECT_EQ(m[5], m[1] == "triad" ? "plain" : widest) << lines[i];
    // Reads as an implication: a triad line is allowed at the memory level only.
    EXPECT_TRUE(m[1] != "triad" || m[2] == "memory") << lines[i];
    if (m[3] == "1" && m[2] == "L1") {
      // Three quarters of L1, rounded down to a multiple of 4096. For 32 KiB that is 24576,
      // already six times 4096; for 20 KiB, 15360 would become 12288.
      EXPECT_EQ(std::stoull(m[4]), caches[0].size / 4 * 3 / 4096 * 4096);
    }
    if (m[3] == "1" && m[2] == "memory") {
      // A lower bound and not an equality, because a small last cache leaves the 64 MiB minimum in
      // charge.
      EXPECT_GE(std::stoull(m[4]), 16 * caches.back().size);
    }
  }
  // Must come before the lookups below: with fewer than three entries, order.size() - 3 would wrap
  // round to a huge index.
  ASSERT_GE(order.size(), 4u);
  // One thread comes before two, and L1 before memory. Only the two ends are compared, since the
  // levels between them depend on this machine's caches.
  EXPECT_EQ(order[0], "1 L1 read");
  EXPECT_EQ(order[1], "1 L1 readwrite");
  EXPECT_EQ(order[order.size() - 3], "2 memory read");
  EXPECT_EQ(order[order.size() - 2], "2 memory readwrite");
  EXPECT_EQ(order.back(), "2 memory triad");
}

TEST(StreamProgram, HelpAndVersionOnStandardOutput) {
  temp_dir dir;
  const run_result version = run_program(stream, {"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("vantor_stream ") + VANTOR_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  for (const char* flag : {"--help", "-h"}) {
    const run_result r = run_program(stream, {flag}, dir.path);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(r.out.rfind("usage: vantor_stream [--trials K] [--min-ms M] "
                          "[threads]\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("<read|readwrite|triad> level="), std::string::npos);
  }
  for (const char* flag : {"--help", "--version"}) {
    run_options full;
    // Linux fails each write to /dev/full as if the disk were full, so the program must notice
    // that its text was lost even though its arguments were good.
    full.stdout_path = "/dev/full";
    expect_failure(run_program_with(stream, {flag}, dir.path, full),
                   "vantor_stream", 6, "standard output");
  }
}

// A buffer that cannot be had ends the run before its first line: an
// address space that holds every cache level's buffer but not the memory
// level's gives status 5, one line and nothing on standard output (no
// table that stops part way under a failure status).
TEST(StreamProgram, ABufferThatCannotBeHadPrintsNoTable) {
  if (sanitized_build()) GTEST_SKIP() << "a sanitizer needs more address space";
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  std::vector<cache_level> caches;
  std::string error;
  ASSERT_TRUE(read_caches("/sys/devices/system/cpu/cpu" + std::to_string(first),
                          &caches, &error))
      << error;
  uint64_t cache_set = 0, memory_set = 0;
  // One processor matches the single thread requested below, so these sizes are the ones the
  // program will try to allocate.
  for (const working_set& w : working_sets({first}, {caches})) {
    uint64_t& largest = w.level == "memory" ? memory_set : cache_set;
    largest = std::max(largest, w.bytes_per_thread);
  }
  // The 64 MiB is room for the program itself beyond its largest cache buffer. With an 8 MiB last
  // cache the sets are 6 MiB and 128 MiB, so the limit is 70 MiB and the memory buffer cannot fit.
  const uint64_t limit = cache_set + (uint64_t{64} << 20);
  // The extra 32 MiB keeps the outcome clear of the limit. A 4 MiB last cache gives sets of 3 MiB
  // and 64 MiB; 64 is below 67 + 32, so the test is skipped.
  if (memory_set < limit + (uint64_t{32} << 20))
    GTEST_SKIP() << "the memory level's " << memory_set
                 << " bytes are too near the caches' " << cache_set;
  temp_dir dir;
  // ulimit -v counts in KiB, hence the division; 70 MiB is passed as 71680.
  const run_result r =
      run_limited("ulimit -v " + std::to_string(limit / 1024), stream,
                  {"--trials", "1", "--min-ms", "1", "1"}, dir.path);
  expect_failure(r, "vantor_stream", 5,
                 "cannot allocate " + std::to_string(memory_set) + " bytes");
}

TEST(StreamProgram, BadArgumentsAndAClosedOutputAreOneLine) {
  temp_dir dir;
  // Besides malformed numbers, the rows cover a thread count that is too large, a second
  // positional argument, an option without its value, and options with a bad value.
  const std::vector<std::vector<std::string>> bad = {{"0"},
                                                     {"-1"},
                                                     {"x"},
                                                     {"2x"},
                                                     {""},
                                                     {"99999999"},
                                                     {"1", "2"},
                                                     {"--trials"},
                                                     {"--trials", "0"},
                                                     {"--min-ms", "x"},
                                                     {"--bogus"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    expect_failure(run_program(stream, args, dir.path), "vantor_stream", 2, "");
  }
  // The arguments are valid here, so status 6 can come only from the output. A closed descriptor
  // and a full device fail in different ways, and both must end in the same one-line message.
  run_options closed;
  closed.close_stdout = true;
  expect_failure(
      run_program_with(stream, {"--trials", "1", "--min-ms", "1", "1"},
                       dir.path, closed),
      "vantor_stream", 6, "standard output");
  run_options full;
  full.stdout_path = "/dev/full";
  expect_failure(
      run_program_with(stream, {"--trials", "1", "--min-ms", "1", "1"},
                       dir.path, full),
      "vantor_stream", 6, "standard output");
}

}  // namespace
