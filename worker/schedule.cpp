// SPDX-License-Identifier: BSD-3-Clause
#include "worker/schedule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

work_schedule chosen = work_schedule::rows;
char refusal[96];

}  // namespace

const char* work_schedule_name(work_schedule schedule) {
  return schedule == work_schedule::tiles ? "tiles" : "rows";
}

const char* choose_work_schedule() {
  const char* text = std::getenv("VANTOR_SCHEDULE");
  chosen = work_schedule::rows;
  if (text == nullptr || text[0] == '\0') return nullptr;
  for (work_schedule s : {work_schedule::rows, work_schedule::tiles}) {
    if (std::strcmp(text, work_schedule_name(s)) == 0) {
      chosen = s;
      return nullptr;
    }
  }
  std::snprintf(refusal, sizeof refusal,
                "VANTOR_SCHEDULE is '%.40s'; it must be rows or tiles", text);
  return refusal;
}

work_schedule chosen_work_schedule() { return chosen; }
