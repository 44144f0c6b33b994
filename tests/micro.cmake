# SPDX-License-Identifier: BSD-3-Clause
# Tests of the micro kernel of vantor_micro: the kernel on every path this
# host supports, and the program against vantor_sse on the same files.
if(TARGET kernel_micro)
  add_executable(micro_kernel_test ${CMAKE_CURRENT_LIST_DIR}/micro_kernel_test.cpp)
  target_link_libraries(micro_kernel_test PRIVATE vantor_test_support kernel_micro
                        GTest::gtest_main)
  gtest_discover_tests(micro_kernel_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endif()
if(TARGET vantor_micro AND TARGET vantor_sse)
  add_executable(micro_program_test ${CMAKE_CURRENT_LIST_DIR}/micro_program_test.cpp)
  target_link_libraries(micro_program_test PRIVATE vantor_test_support kernel_micro
                        GTest::gtest_main)
  target_compile_definitions(micro_program_test PRIVATE
    VANTOR_MICRO_PATH="$<TARGET_FILE:vantor_micro>"
    VANTOR_SSE_PATH="$<TARGET_FILE:vantor_sse>")
  add_dependencies(micro_program_test vantor_micro vantor_sse)
  gtest_discover_tests(micro_program_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS end_to_end)
endif()
if(TARGET vantor_peak)
  add_executable(micro_peak_test ${CMAKE_CURRENT_LIST_DIR}/micro_peak_test.cpp)
  target_link_libraries(micro_peak_test PRIVATE vantor_test_support kernel_micro
                        GTest::gtest_main)
  target_compile_definitions(micro_peak_test PRIVATE
    VANTOR_PEAK_PATH="$<TARGET_FILE:vantor_peak>")
  add_dependencies(micro_peak_test vantor_peak)
  gtest_discover_tests(micro_peak_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS end_to_end)
endif()
# No fused multiply-add anywhere in vantor_micro: the AVX2 unit is compiled
# without FMA and nothing may contract a multiply and an add.
find_program(VANTOR_OBJDUMP objdump)
if(TARGET vantor_micro AND VANTOR_OBJDUMP)
  add_test(NAME MicroBuild.NoFusedMultiplyAdd
    COMMAND sh -c "code=$('${VANTOR_OBJDUMP}' -d \"$1\") || exit 1; ! printf '%s' \"$code\" | grep -iE 'vf(n)?m(add|sub)'"
            sh $<TARGET_FILE:vantor_micro>)
  set_tests_properties(MicroBuild.NoFusedMultiplyAdd PROPERTIES LABELS unit)
endif()
