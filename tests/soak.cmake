# SPDX-License-Identifier: BSD-3-Clause
# Randomized soak of the shared code with each program's kernel (LABELS soak).
add_executable(soak_test ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp)
target_link_libraries(soak_test PRIVATE vantor_test_support kernel_scalar
                                        kernel_sse kernel_micro GTest::gtest_main)
gtest_discover_tests(soak_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS soak TIMEOUT 900)
