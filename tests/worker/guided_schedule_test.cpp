// SPDX-License-Identifier: BSD-3-Clause
// The guided schedule's claims: long runs first, then shorter ones down to
// the least, every row of C handed out exactly once however many workers
// claim at once.
#include "worker/guided_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The run lengths, in grains, one worker claiming alone.
std::vector<int32_t> claim_lengths(int32_t rows, int32_t grain, int32_t workers,
                                   int32_t least = 2) {
  std::atomic<int32_t> claimed{0};
  std::vector<int32_t> lengths;
  int32_t next = 0;
  for (;;) {
    const part_range run =
        claim_guided_rows(&claimed, rows, grain, workers, least);
    if (run.begin >= run.end) break;
    EXPECT_EQ(run.begin, next);
    next = run.end;
    const int32_t g = grain < 1 ? 1 : grain;
    lengths.push_back((run.end - run.begin + g - 1) / g);
  }
  EXPECT_EQ(next, rows);
  return lengths;
}

std::vector<int32_t> repeated(
    std::initializer_list<std::pair<int32_t, int>> runs) {
  std::vector<int32_t> out;
  for (const auto& r : runs) out.insert(out.end(), size_t(r.second), r.first);
  return out;
}

TEST(GuidedSchedule, ClaimTable) {
  // 171 grains of 12 rows over 15 workers: remaining / 30, at least 2.
  EXPECT_EQ(claim_lengths(2048, 12, 15),
            repeated({{5, 5}, {4, 7}, {3, 10}, {2, 44}}));
  // 2 grains: one run of both (the last grain 4 rows).
  EXPECT_EQ(claim_lengths(10, 6, 3), repeated({{2, 1}}));
  // 5 grains, one worker: 2, 2, then the last one alone.
  EXPECT_EQ(claim_lengths(5, 1, 1), repeated({{2, 2}, {1, 1}}));
  EXPECT_EQ(claim_lengths(0, 6, 4), std::vector<int32_t>{});
  // A grain below 1 is 1, no workers one.
  EXPECT_EQ(claim_lengths(3, 0, 0), repeated({{2, 1}, {1, 1}}));
  // B from memory: runs of at least 16 grains, the last one shorter.
  EXPECT_EQ(claim_lengths(4096, 12, 15, 16), repeated({{16, 21}, {6, 1}}));
  EXPECT_EQ(claim_lengths(7, 1, 2, 0), repeated({{1, 7}}));
}

// The least run from where B's copy is read: the cache when it fits in
// half of it, memory otherwise.
TEST(GuidedSchedule, LeastRunFollowsWhereBIsRead) {
  const uint64_t mib = uint64_t{1} << 20;
  EXPECT_EQ(guided_least_grains(16 * mib, 32 * mib), 2);
  EXPECT_EQ(guided_least_grains(0, 32 * mib), 2);
  EXPECT_EQ(guided_least_grains(16 * mib + 1, 32 * mib), 16);
  EXPECT_EQ(guided_least_grains(64 * mib, 32 * mib), 16);
}

// Many workers claiming at once: every row to exactly one claim, every run
// on a grain and at least the least run unless it ends the rows.
TEST(GuidedSchedule, EveryRowOnceUnderConcurrentClaims) {
  struct shape {
    int32_t rows, grain, workers, least;
  };
  for (const shape s :
       {shape{1, 6, 4, 2}, shape{37, 6, 16, 2}, shape{4096, 12, 15, 16},
        shape{2048, 6, 64, 2}, shape{100, 1, 7, 16}}) {
    std::atomic<int32_t> claimed{0};
    std::vector<std::atomic<int>> seen(size_t(s.rows));
    std::atomic<int> bad_runs{0};
    std::vector<std::thread> threads;
    for (int32_t p = 0; p < s.workers; ++p)
      threads.emplace_back([&] {
        for (;;) {
          const part_range run =
              claim_guided_rows(&claimed, s.rows, s.grain, s.workers, s.least);
          if (run.begin >= run.end) return;
          if (run.begin % s.grain != 0 ||
              (run.end < s.rows && run.end - run.begin < s.least * s.grain))
            bad_runs.fetch_add(1);
          for (int32_t r = run.begin; r < run.end; ++r)
            seen[size_t(r)].fetch_add(1);
        }
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad_runs.load(), 0) << s.rows << " rows";
    for (int32_t r = 0; r < s.rows; ++r)
      ASSERT_EQ(seen[size_t(r)].load(), 1)
          << s.rows << " rows, grain " << s.grain << ", " << s.workers
          << " workers: row " << r;
  }
}

}  // namespace
