# vantor_gen: writes the three input files of a run (A, B and their product).
# The product is computed with OpenBLAS, so it is built only where OpenBLAS is.
if(TARGET vantor_openblas)
  add_executable(vantor_gen ${CMAKE_CURRENT_LIST_DIR}/vantor_gen.cpp)
  target_link_libraries(vantor_gen PRIVATE vantor_openblas Threads::Threads)
  set_target_properties(vantor_gen PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
