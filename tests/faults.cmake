# SPDX-License-Identifier: BSD-3-Clause
# Faults found by hand in the block programs, end to end on every program of
# the table.
add_executable(fault_test ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp)
target_include_directories(fault_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(fault_test PRIVATE vantor_test_support GTest::gtest_main)
add_dependencies(fault_test ${e2e_programs})
gtest_discover_tests(fault_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS hostile TIMEOUT 600)

# A preloaded library that makes every sched_setaffinity call after the first
# fail.
add_library(fail_setaffinity MODULE ${CMAKE_CURRENT_LIST_DIR}/shims/fail_setaffinity.cpp)
target_compile_definitions(fault_test PRIVATE
  FAIL_SETAFFINITY_PATH="$<TARGET_FILE:fail_setaffinity>")
add_dependencies(fault_test fail_setaffinity)

# The generator's faults: its parts alone, and the built program end to end.
if(TARGET vantor_gen)
  add_executable(gen_faults_test ${CMAKE_CURRENT_LIST_DIR}/gen_faults_test.cpp)
  target_link_libraries(gen_faults_test PRIVATE vantor_gen_parts
                                                vantor_test_support
                                                GTest::gtest_main)
  target_compile_definitions(gen_faults_test PRIVATE
    VANTOR_GEN_PATH="$<TARGET_FILE:vantor_gen>"
    VANTOR_SPLIT_PATH="$<TARGET_FILE:vantor_split>"
    FAIL_SETAFFINITY_PATH="$<TARGET_FILE:fail_setaffinity>")
  add_dependencies(gen_faults_test vantor_gen vantor_split fail_setaffinity)
  gtest_discover_tests(gen_faults_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS end_to_end TIMEOUT 600)
endif()
