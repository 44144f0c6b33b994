// SPDX-License-Identifier: BSD-3-Clause
// The strips schedule (VANTOR_SCHEDULE=strips, and auto where block rows do
// not divide evenly in a large product, worker/schedule.h): the rows of C are
// cut into grains of `grain` rows (the kernel's tile height; the last grain
// shorter) and the grains into `part_num` contiguous ceiling shares, as
// part_share cuts block rows; worker p writes the rows of share p over every
// block column, each element over the whole depth, so every element of C is
// written by exactly one worker in ascending K and C does not depend on the
// worker count.
//
//   rows  grain  workers  grains  per worker         rows per worker
//   4096    6      15       683   46 (14), 39         276 (14), 232
//   4096    6       8       683   86 (7), 81          516 (7), 484
//   2048    6      15       342   23 (14), 20         138 (14), 116
//     10    6       3         2   1, 1, none          6, 4, none
#pragma once

#include <cstdint>

#include "worker/part_range.h"

// Share `part` of `rows` rows of C over `part_num` workers in grains of
// `grain` rows (1 when less), as rows [begin, end).
inline part_range strip_share(int32_t rows, int32_t grain, int32_t part,
                              int32_t part_num) {
  if (grain < 1) grain = 1;
  const int32_t grains =
      static_cast<int32_t>((int64_t{rows} + grain - 1) / grain);
  const part_range g = part_share(grains, part, part_num);
  const int64_t begin = int64_t{g.begin} * grain;
  const int64_t end = int64_t{g.end} * grain;
  return part_range{static_cast<int32_t>(begin < rows ? begin : rows),
                    static_cast<int32_t>(end < rows ? end : rows)};
}
