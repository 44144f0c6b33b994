# SPDX-License-Identifier: BSD-3-Clause
# The generator's tests: they run the built vantor_gen and feed its files to
# the built benchmark programs.
if(TARGET vantor_gen)
  add_executable(gen_test ${CMAKE_CURRENT_LIST_DIR}/gen_test.cpp)
  target_link_libraries(gen_test PRIVATE vantor_test_support GTest::gtest_main)
  target_compile_definitions(gen_test PRIVATE
    VANTOR_GEN_PATH="$<TARGET_FILE:vantor_gen>"
    VANTOR_SPLIT_PATH="$<TARGET_FILE:vantor_split>")
  add_dependencies(gen_test vantor_gen vantor_split)
  if(TARGET vantor_sse)
    target_compile_definitions(gen_test PRIVATE
      VANTOR_SSE_PATH="$<TARGET_FILE:vantor_sse>")
    add_dependencies(gen_test vantor_sse)
  endif()
  gtest_discover_tests(gen_test DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS end_to_end)
endif()
