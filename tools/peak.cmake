# SPDX-License-Identifier: BSD-3-Clause
# vantor_peak: the multiply-then-add peak per instruction set, the figure the
# block kernels are judged against, and the fused multiply-add peak a library
# that fuses can reach. Each vector unit is compiled for its own instruction
# set alone: peak_avx2.cpp for AVX2 without FMA, peak_avx512.cpp for
# AVX-512 (without FMA where the compiler allows it: clang's AVX-512 brings
# FMA with it, and -ffp-contract=off keeps every multiply and add apart);
# peak_fma.cpp and peak_avx512_fma.cpp with fused instructions.
# platform/cpu.h says at run time which of them this processor runs. The
# units are object libraries so that the build test of tests/tools/peak can
# read what each was compiled to.
add_library(vantor_peak_avx2 OBJECT ${CMAKE_CURRENT_LIST_DIR}/peak_avx2.cpp)
target_compile_options(vantor_peak_avx2 PRIVATE -mavx2 -mno-fma)
add_library(vantor_peak_fma OBJECT ${CMAKE_CURRENT_LIST_DIR}/peak_fma.cpp)
target_compile_options(vantor_peak_fma PRIVATE -mavx2 -mfma)
add_library(vantor_peak_avx512 OBJECT ${CMAKE_CURRENT_LIST_DIR}/peak_avx512.cpp)
target_compile_options(vantor_peak_avx512 PRIVATE -mavx512f
                       $<$<CXX_COMPILER_ID:GNU>:-mno-fma>)
add_library(vantor_peak_avx512_fma OBJECT
            ${CMAKE_CURRENT_LIST_DIR}/peak_avx512_fma.cpp)
target_compile_options(vantor_peak_avx512_fma PRIVATE -mavx512f)
foreach(unit vantor_peak_avx2 vantor_peak_fma vantor_peak_avx512
             vantor_peak_avx512_fma)
  target_include_directories(${unit} PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()
add_executable(vantor_peak ${CMAKE_CURRENT_LIST_DIR}/vantor_peak.cpp
                           $<TARGET_OBJECTS:vantor_peak_avx2>
                           $<TARGET_OBJECTS:vantor_peak_fma>
                           $<TARGET_OBJECTS:vantor_peak_avx512>
                           $<TARGET_OBJECTS:vantor_peak_avx512_fma>)
target_link_libraries(vantor_peak PRIVATE vantor_platform)
set_target_properties(vantor_peak PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
