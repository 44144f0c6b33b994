# SPDX-License-Identifier: BSD-3-Clause
# The benchmark runner's tests (pytest): the report parser and the statistics
# alone, then ./scripts/sweep end to end on this build's programs.
if(EXISTS /usr/bin/python3 AND TARGET vantor_blas AND TARGET vantor_gen
   AND TARGET vantor_sse)
  foreach(part report stats plots sweep)
    add_test(NAME sweep_${part}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
              ${CMAKE_CURRENT_LIST_DIR}/sweep/test_${part}.py)
    set_tests_properties(sweep_${part} PROPERTIES
      LABELS sweep
      TIMEOUT 900
      ENVIRONMENT "VANTOR_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
else()
  message(STATUS "vantor_blas, vantor_gen or vantor_sse missing: the sweep tests are not run")
endif()
