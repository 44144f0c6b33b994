# SPDX-License-Identifier: BSD-3-Clause
# The loader's fuzz target and the replay of its committed corpus.
#
# fuzz_replay_test (every build, any compiler) runs each file of fuzz/corpus
# through the checks the fuzzer applies. fuzz_loader is the libFuzzer target;
# it needs clang (-fsanitize=fuzzer) and is built only with it:
#   CXX=clang++ cmake -S . -B build/fuzz -DVANTOR_BUILD_BENCH=OFF
#   cmake --build build/fuzz --target fuzz_loader
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/fuzz)

add_executable(fuzz_replay_test ${fuzz_dir}/replay_test.cpp
                                ${fuzz_dir}/loader_check.cpp)
target_include_directories(fuzz_replay_test PRIVATE ${fuzz_dir})
target_compile_definitions(fuzz_replay_test PRIVATE
  VANTOR_FUZZ_CORPUS="${fuzz_dir}/corpus")
target_link_libraries(fuzz_replay_test PRIVATE vantor_matrix GTest::gtest_main)
gtest_discover_tests(fuzz_replay_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS fuzz)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The store's own sources, compiled once more with coverage feedback and the
  # sanitizers: the same code the programs run, not a copy of it.
  set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined
                 -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  get_target_property(matrix_sources vantor_matrix SOURCES)
  get_target_property(matrix_source_dir vantor_matrix SOURCE_DIR)
  list(TRANSFORM matrix_sources PREPEND ${matrix_source_dir}/
       REGEX "^[^/]")
  add_library(vantor_matrix_fuzz STATIC ${matrix_sources})
  target_include_directories(vantor_matrix_fuzz PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(vantor_matrix_fuzz PRIVATE ${fuzz_flags})
  target_link_libraries(vantor_matrix_fuzz PUBLIC vantor_platform)

  add_executable(fuzz_loader ${fuzz_dir}/fuzz_loader.cpp
                             ${fuzz_dir}/loader_check.cpp)
  target_compile_options(fuzz_loader PRIVATE ${fuzz_flags})
  target_link_options(fuzz_loader PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_loader PRIVATE vantor_matrix_fuzz)
endif()
