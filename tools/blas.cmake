# vantor_blas: the shared driver around one OpenBLAS sgemm, the baseline the
# sweep measures the block kernels against. Built only where OpenBLAS is found.
if(TARGET vantor_openblas)
  add_executable(vantor_blas ${CMAKE_CURRENT_LIST_DIR}/vantor_blas.cpp)
  target_link_libraries(vantor_blas PRIVATE vantor_driver vantor_openblas)
  set_target_properties(vantor_blas PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
