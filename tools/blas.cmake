# SPDX-License-Identifier: BSD-3-Clause
# vantor_blas: the shared driver around one OpenBLAS sgemm, the baseline the
# sweep measures the block kernels against. Built only where OpenBLAS is found.
if(TARGET vantor_openblas)
  # What every program that calls OpenBLAS shares: its processors while the
  # library loads, and the check that the library's pool fits.
  add_library(vantor_blas_pool STATIC ${CMAKE_CURRENT_LIST_DIR}/blas_pool.cpp)
  target_link_libraries(vantor_blas_pool PUBLIC vantor_platform vantor_openblas)
  add_executable(vantor_blas ${CMAKE_CURRENT_LIST_DIR}/vantor_blas.cpp)
  target_link_libraries(vantor_blas PRIVATE vantor_driver vantor_blas_pool
                                            vantor_openblas)
  set_target_properties(vantor_blas PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
