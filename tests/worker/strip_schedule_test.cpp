// SPDX-License-Identifier: BSD-3-Clause
// The strips schedule (runs of rows of C in grains of the kernel's tile
// height) and the rule by which auto picks rows, guided or strips.
#include "worker/strip_schedule.h"

#include <gtest/gtest.h>

#include <vector>

#include "worker/schedule.h"

namespace {

TEST(StripSchedule, ShareTable) {
  struct row {
    int32_t rows, grain, workers, part;
    part_range share;
  };
  const std::vector<row> table = {
      {4096, 6, 15, 0, {0, 276}},
      {4096, 6, 15, 13, {3588, 3864}},
      {4096, 6, 15, 14, {3864, 4096}},
      {4096, 6, 8, 7, {3612, 4096}},
      {2048, 6, 15, 14, {1932, 2048}},
      {10, 6, 3, 0, {0, 6}},
      {10, 6, 3, 1, {6, 10}},
      {10, 6, 3, 2, {10, 10}},
      {7, 0, 2, 1, {4, 7}},
      {0, 6, 4, 0, {0, 0}},
      {100, 8, 1, 0, {0, 100}},
      {13, 4, 5, 4, {13, 13}},
  };
  for (const row& t : table) {
    const part_range s = strip_share(t.rows, t.grain, t.part, t.workers);
    EXPECT_EQ(s.begin, t.share.begin)
        << t.rows << " rows grain " << t.grain << " / " << t.workers << " part "
        << t.part;
    EXPECT_EQ(s.end, t.share.end) << t.rows << " rows grain " << t.grain
                                  << " / " << t.workers << " part " << t.part;
  }
}

// Every row to exactly one worker, in ascending contiguous shares that
// start on a grain, none longer than ceil(grains / workers) grains.
TEST(StripSchedule, EveryRowToExactlyOneWorker) {
  for (int32_t rows = 0; rows <= 40; ++rows)
    for (int32_t grain : {1, 2, 6, 8, 50})
      for (int32_t workers : {1, 2, 3, 5, 7, 15, 64}) {
        std::vector<int32_t> owner(size_t(rows), -1);
        const int32_t grains = (rows + grain - 1) / grain;
        const int32_t most = (grains + workers - 1) / workers;
        int32_t next = 0;
        for (int32_t p = 0; p < workers; ++p) {
          const part_range s = strip_share(rows, grain, p, workers);
          ASSERT_LE(s.begin, s.end);
          if (s.begin == s.end) continue;
          EXPECT_EQ(s.begin, next);
          EXPECT_EQ(s.begin % grain, 0);
          EXPECT_LE(s.end - s.begin, most * grain);
          for (int32_t r = s.begin; r < s.end; ++r) {
            EXPECT_EQ(owner[size_t(r)], -1);
            owner[size_t(r)] = p;
          }
          next = s.end;
        }
        EXPECT_EQ(next, rows)
            << rows << " rows grain " << grain << " / " << workers;
      }
}

// auto: rows with one worker; guided where the copy of B fits in half of
// the last-level cache; rows where the workers divide the block rows;
// strips elsewhere; the others as they are.
TEST(StripSchedule, AutoRule) {
  const uint64_t mib = uint64_t{1} << 20;
  const uint64_t cache = 32 * mib;
  struct row {
    int32_t block_rows, workers;
    uint64_t copy_bytes;
    work_schedule resolved;
  };
  for (const row& t : {row{16, 1, 64 * mib, work_schedule::rows},
                       row{16, 1, 16 * mib, work_schedule::rows},
                       row{1, 1, 0, work_schedule::rows},
                       // B of N 2048 (16 MiB) and less: guided, whatever
                       // the block rows.
                       row{16, 15, 16 * mib, work_schedule::guided},
                       row{16, 8, 16 * mib, work_schedule::guided},
                       row{12, 15, 9 * mib, work_schedule::guided},
                       row{16, 2, 16 * mib + 1, work_schedule::rows},
                       // B of N 4096 (64 MiB): rows where the workers divide
                       // the block rows, strips elsewhere.
                       row{32, 8, 64 * mib, work_schedule::rows},
                       row{16, 8, 64 * mib, work_schedule::rows},
                       row{16, 16, 64 * mib, work_schedule::rows},
                       row{16, 15, 64 * mib, work_schedule::strips},
                       row{32, 15, 64 * mib, work_schedule::strips},
                       row{7, 2, 16 * mib + 1, work_schedule::strips},
                       row{0, 3, 64 * mib, work_schedule::strips}})
    EXPECT_EQ(resolve_work_schedule(work_schedule::automatic, t.block_rows,
                                    t.workers, t.copy_bytes, cache),
              t.resolved)
        << t.block_rows << " block rows / " << t.workers << ", a copy of "
        << t.copy_bytes << " bytes";
  for (work_schedule s : {work_schedule::rows, work_schedule::tiles,
                          work_schedule::strips, work_schedule::guided})
    for (int32_t workers : {1, 3, 8, 15})
      for (uint64_t bytes : {uint64_t{1}, 64 * mib})
        EXPECT_EQ(resolve_work_schedule(s, 16, workers, bytes, cache), s);
}

// Which schedules share a copy of B: those that cut finer than block rows,
// with more than one worker.
TEST(StripSchedule, WhichSchedulesShareB) {
  for (int32_t workers : {1, 2, 15}) {
    EXPECT_FALSE(schedule_shares_b(work_schedule::rows, workers));
    EXPECT_EQ(schedule_shares_b(work_schedule::tiles, workers), workers > 1);
    EXPECT_EQ(schedule_shares_b(work_schedule::strips, workers), workers > 1);
    EXPECT_EQ(schedule_shares_b(work_schedule::guided, workers), workers > 1);
  }
}

}  // namespace
