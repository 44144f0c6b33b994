# SPDX-License-Identifier: BSD-3-Clause
# vantor_peak: the multiply-then-add peak per instruction set, the figure the
# micro kernel is judged against, and the fused multiply-add peak a library
# that fuses can reach. Only peak_avx2.cpp is compiled for AVX2 (without
# FMA) and only peak_fma.cpp with FMA; each path is taken only where the
# processor supports it.
if(TARGET kernel_micro)
  add_executable(vantor_peak ${CMAKE_CURRENT_LIST_DIR}/vantor_peak.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/peak_avx2.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/peak_fma.cpp)
  target_link_libraries(vantor_peak PRIVATE kernel_micro vantor_platform)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peak_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mno-fma")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peak_fma.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma")
  set_target_properties(vantor_peak PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
