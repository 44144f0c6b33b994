// SPDX-License-Identifier: BSD-3-Clause
// Contiguous ceiling shares of a count of items: the cut of the block
// schedule (worker/mul_task.h) and of the tiles schedule
// (worker/tile_schedule.h).
#pragma once

#include <cstdint>

// A half-open range [begin, end) of block indices; empty when begin >= end.
struct part_range {
  int32_t begin;
  int32_t end;
};

// Share `part` of `count` items cut into `part_num` contiguous ceiling shares.
inline part_range part_share(int32_t count, int32_t part, int32_t part_num) {
  const int32_t chunk =
      static_cast<int32_t>((int64_t{count} + part_num - 1) / part_num);
  const int64_t begin = int64_t{part} * chunk;
  const int64_t end = begin + chunk;
  if (begin >= count) return part_range{count, count};
  return part_range{static_cast<int32_t>(begin),
                    static_cast<int32_t>(end < count ? end : count)};
}
