# SPDX-License-Identifier: BSD-3-Clause
# vantor_stream: the cache description and working sets, then the program.
if(TARGET vantor_stream)
  add_executable(stream_test ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp)
  target_link_libraries(stream_test PRIVATE vantor_test_support vantor_stream_caches
                        GTest::gtest_main)
  target_compile_definitions(stream_test PRIVATE
    VANTOR_STREAM_PATH="$<TARGET_FILE:vantor_stream>")
  add_dependencies(stream_test vantor_stream)
  gtest_discover_tests(stream_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS end_to_end)
endif()
