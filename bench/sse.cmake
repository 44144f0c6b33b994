# SPDX-License-Identifier: BSD-3-Clause
# The tile kernel of vantor_sse against the scalar kernel and OpenBLAS sgemm.
if(TARGET kernel_sse AND TARGET vantor_openblas)
  add_executable(sse_bench ${CMAKE_CURRENT_LIST_DIR}/sse_bench.cpp)
  target_link_libraries(sse_bench PRIVATE kernel_sse kernel_scalar vantor_openblas
                        benchmark::benchmark)
endif()
