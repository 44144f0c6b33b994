# SPDX-License-Identifier: BSD-3-Clause
# Tests of the tile kernel of vantor_sse; its whole products share the table
# of product_test, its end-to-end runs the table of end_to_end_test.
if(TARGET kernel_sse)
  foreach(test sse_kernel_test)
    add_executable(${test} ${CMAKE_CURRENT_LIST_DIR}/${test}.cpp)
    target_link_libraries(${test} PRIVATE vantor_test_support kernel_sse GTest::gtest_main)
    gtest_discover_tests(${test} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endforeach()
endif()
