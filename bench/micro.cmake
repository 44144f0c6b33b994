# SPDX-License-Identifier: BSD-3-Clause
# The micro kernel per path against vantor_sse's kernel and OpenBLAS sgemm,
# with ratios to sgemm and to the multiply-then-add peak in one run.
if(TARGET kernel_micro AND TARGET kernel_sse AND TARGET vantor_openblas)
  add_executable(micro_bench ${CMAKE_CURRENT_LIST_DIR}/micro_bench.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/micro_peak_avx512.cpp
                             ${PROJECT_SOURCE_DIR}/tools/peak_avx2.cpp)
  target_link_libraries(micro_bench PRIVATE kernel_micro kernel_sse vantor_worker
                        vantor_openblas benchmark::benchmark)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tools/peak_avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-mno-fma")
  # As the kernel's AVX-512 unit: Clang's AVX-512 implies FMA, which
  # -ffp-contract=off keeps out.
  set(micro_peak_avx512_options -mavx512f -ffp-contract=off)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND micro_peak_avx512_options -mno-fma)
  endif()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/micro_peak_avx512.cpp
    PROPERTIES COMPILE_OPTIONS "${micro_peak_avx512_options}")
endif()
