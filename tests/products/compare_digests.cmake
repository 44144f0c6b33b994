# SPDX-License-Identifier: BSD-3-Clause
# cmake -DTUNED=<program> -DBASELINE=<program> -P compare_digests.cmake
# Fails unless both programs exit 0 and print the same lines.
foreach(side TUNED BASELINE)
  if(NOT EXISTS "${${side}}")
    message(FATAL_ERROR "${${side}} does not exist: build that tree first")
  endif()
  execute_process(COMMAND "${${side}}" OUTPUT_VARIABLE ${side}_out
                  RESULT_VARIABLE ${side}_status)
  if(NOT ${side}_status EQUAL 0)
    message(FATAL_ERROR "${${side}} exited with ${${side}_status}")
  endif()
endforeach()
if(NOT TUNED_out STREQUAL BASELINE_out)
  string(REPLACE "\n" ";" tuned_lines "${TUNED_out}")
  string(REPLACE "\n" ";" baseline_lines "${BASELINE_out}")
  list(REMOVE_ITEM tuned_lines ${baseline_lines})
  message(FATAL_ERROR "the products differ from the baseline's:\n${tuned_lines}")
endif()
string(REGEX MATCHALL "\n" lines "${TUNED_out}")
list(LENGTH lines line_num)
message(STATUS "${line_num} products equal the baseline's bit for bit")
