# SPDX-License-Identifier: BSD-3-Clause
# vantor_gen: writes the three input files of a run (A, B and their product).
# The product is computed with OpenBLAS, so it is built only where OpenBLAS is.
if(TARGET vantor_openblas)
  # The generator's parts, each readable and testable alone: options, values,
  # the file set, the room left in memory.
  add_library(vantor_gen_parts STATIC
    ${CMAKE_CURRENT_LIST_DIR}/gen/options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen/values.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen/file_set.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gen/room.cpp)
  target_link_libraries(vantor_gen_parts PUBLIC vantor_platform Threads::Threads)
  add_executable(vantor_gen ${CMAKE_CURRENT_LIST_DIR}/vantor_gen.cpp)
  target_link_libraries(vantor_gen PRIVATE vantor_gen_parts vantor_blas_pool
                                           vantor_openblas Threads::Threads)
  set_target_properties(vantor_gen PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
