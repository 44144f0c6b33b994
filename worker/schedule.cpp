// SPDX-License-Identifier: BSD-3-Clause
#include "worker/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/text.h"

namespace {

work_schedule chosen = work_schedule::automatic;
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
    case work_schedule::automatic:
      break;
  }
  return "auto";
}

const char* choose_work_schedule() {
  const char* text = std::getenv("VANTOR_SCHEDULE");
  chosen = work_schedule::automatic;
  if (text == nullptr || text[0] == '\0') return nullptr;
  for (work_schedule s : {work_schedule::rows, work_schedule::tiles,
                          work_schedule::strips, work_schedule::automatic}) {
    if (std::strcmp(text, work_schedule_name(s)) == 0) {
      chosen = s;
      return nullptr;
    }
  }
  std::snprintf(refusal, sizeof refusal,
                "VANTOR_SCHEDULE is '%s'; it must be rows, tiles, strips "
                "or auto",
                cut_at_character(text, 40).c_str());
  return refusal;
}

work_schedule chosen_work_schedule() { return chosen; }

work_schedule resolve_work_schedule(work_schedule schedule, int32_t block_rows,
                                    int32_t workers, int64_t work) {
  if (schedule != work_schedule::automatic) return schedule;
  if (workers <= 1 || (block_rows > 0 && block_rows % workers == 0) ||
      work / workers < auto_strips_least_work)
    return work_schedule::rows;
  return work_schedule::strips;
}
