// SPDX-License-Identifier: BSD-3-Clause
#include "worker/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/caches.h"
#include "platform/text.h"

namespace {

work_schedule chosen = work_schedule::automatic;
// Static because choose_work_schedule returns a pointer into it; the next refusal overwrites the
// text.
char refusal[160];

}  // namespace

const char* work_schedule_name(work_schedule schedule) {
  switch (schedule) {
    case work_schedule::rows:
      return "rows";
    case work_schedule::tiles:
      return "tiles";
    case work_schedule::strips:
      return "strips";
    case work_schedule::guided:
      return "guided";
    case work_schedule::automatic:
      break;
  }
  return "auto";
}

const char* choose_work_schedule() {
  const char* text = std::getenv("VANTOR_SCHEDULE");
  // Reset first, so that an unset variable or a refusal leaves auto even after an earlier
  // successful call.
  chosen = work_schedule::automatic;
  if (text == nullptr || text[0] == '\0') return nullptr;
  for (work_schedule s :
       {work_schedule::rows, work_schedule::tiles, work_schedule::strips,
        work_schedule::guided, work_schedule::automatic}) {
    // The match is exact, case included: "Rows" is refused.
    if (std::strcmp(text, work_schedule_name(s)) == 0) {
      chosen = s;
      return nullptr;
    }
  }
  std::snprintf(refusal, sizeof refusal,
                "VANTOR_SCHEDULE is '%s'; it must be rows, tiles, strips, "
                "guided or auto",
                cut_at_character(text, 40).c_str());
  return refusal;
}

work_schedule chosen_work_schedule() { return chosen; }

work_schedule resolve_work_schedule(work_schedule schedule, int32_t block_rows,
                                    int32_t workers, uint64_t copy_bytes,
                                    uint64_t cache_bytes) {
  if (schedule != work_schedule::automatic) return schedule;
  if (workers <= 1) return work_schedule::rows;
  // A copy of 0 bytes, meaning nothing to share or a size that does not fit, passes this test too
  // and gives guided.
  if (copy_bytes <= cache_bytes / 2) return work_schedule::guided;
  // 16 block rows on 8 workers give rows; on 15 the remainder is 1, so strips. Without the first
  // test, 0 block rows would count as evenly divided.
  if (block_rows > 0 && block_rows % workers == 0) return work_schedule::rows;
  return work_schedule::strips;
}

bool schedule_shares_b(work_schedule schedule, int32_t workers) {
  // Expects a resolved schedule: automatic yields false here.
  return workers > 1 && (schedule == work_schedule::tiles ||
                         schedule == work_schedule::strips ||
                         schedule == work_schedule::guided);
}

uint64_t shared_copy_cache_bytes() {
  // Read once and kept, so the thread that readies the share and every worker resolve auto against
  // the same figure. Level 3 is asked first, then level 2, then 8 MiB.
  static const uint64_t bytes =
      host_cache_bytes(3, host_cache_bytes(2, uint64_t{8} << 20));
  return bytes;
}
