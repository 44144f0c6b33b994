# SPDX-License-Identifier: BSD-3-Clause
# Hostile inputs and resource faults, run on every program of the end-to-end
# table. The thread-limit cases take tens of thousands of threads from the
# system and run alone; the rest run in parallel with the other tests. All
# carry the label hostile.
add_executable(hostile_test ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp)
target_include_directories(hostile_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(hostile_test PRIVATE vantor_test_support
                                           GTest::gtest_main)
add_dependencies(hostile_test ${e2e_programs})
gtest_discover_tests(hostile_test DISCOVERY_TIMEOUT 60
                     TEST_FILTER "-*ThreadLimits*"
                     PROPERTIES LABELS hostile TIMEOUT 600)
gtest_discover_tests(hostile_test DISCOVERY_TIMEOUT 60
                     TEST_FILTER "*ThreadLimits*"
                     PROPERTIES LABELS hostile RUN_SERIAL TRUE TIMEOUT 1200)
