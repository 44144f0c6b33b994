# SPDX-License-Identifier: BSD-3-Clause
# vantor_stream: the bandwidth of each cache level and of main memory, the
# memory ceilings beside vantor_peak's compute ceiling. Only stream_avx2.cpp
# is compiled for AVX2 (without FMA) and only stream_avx512.cpp for AVX-512
# (without FMA where the compiler allows it); platform/cpu.h says at run
# time which of them this processor runs, platform/caches.h what its caches
# are.
add_executable(vantor_stream ${CMAKE_CURRENT_LIST_DIR}/vantor_stream.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/stream_avx2.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/stream_avx512.cpp)
target_link_libraries(vantor_stream PRIVATE vantor_platform)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stream_avx2.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mno-fma")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stream_avx512.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx512f;$<$<CXX_COMPILER_ID:GNU>:-mno-fma>")
set_target_properties(vantor_stream PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
