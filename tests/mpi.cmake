# SPDX-License-Identifier: BSD-3-Clause
# The distributed run under mpirun: its rows of C and check sum bit for bit
# against one process (mpi_share_test on 1 to 4 ranks), and the program beside
# vantor_sse on real files (mpi_program_test). Label `mpi`.
#
# Sanitizer trees. Open MPI's components (loaded with dlopen) keep some
# 120 KB of allocations until the process ends, which LeakSanitizer reports
# as leaks at exit: under AddressSanitizer the ranks run with leak detection
# off and every other check on. Open MPI itself is not built with
# ThreadSanitizer, which cannot see its synchronisation: the tests are not
# run in a ThreadSanitizer tree.
set(mpi_test_environment "")
if(VANTOR_SANITIZE MATCHES "address")
  set(mpi_test_environment
      "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:check_initialization_order=1")
endif()
if(TARGET vantor_mpi AND TARGET vantor_sse AND NOT VANTOR_SANITIZE MATCHES "thread")
  find_program(VANTOR_MPIRUN NAMES mpirun mpiexec
               HINTS ${MPIEXEC_EXECUTABLE})
  set(mpi_launch ${CMAKE_CURRENT_LIST_DIR}/mpi_launch.sh ${VANTOR_MPIRUN})

  add_executable(mpi_share_test ${CMAKE_CURRENT_LIST_DIR}/mpi_share_test.cpp)
  target_link_libraries(mpi_share_test PRIVATE vantor_test_support vantor_mpi_run
                        kernel_sse kernel_micro)
  foreach(ranks 1 2 3 4 6)
    add_test(NAME mpi_share_${ranks}
             COMMAND ${mpi_launch} ${ranks} $<TARGET_FILE:mpi_share_test>)
    set_tests_properties(mpi_share_${ranks} PROPERTIES LABELS mpi TIMEOUT 120
                         ENVIRONMENT "${mpi_test_environment}")
  endforeach()

  add_executable(mpi_program_test ${CMAKE_CURRENT_LIST_DIR}/mpi_program_test.cpp)
  target_link_libraries(mpi_program_test PRIVATE vantor_test_support
                        GTest::gtest_main)
  target_compile_definitions(mpi_program_test PRIVATE
    VANTOR_MPI_PATH="$<TARGET_FILE:vantor_mpi>"
    VANTOR_SSE_PATH="$<TARGET_FILE:vantor_sse>"
    MPIRUN_PATH="${VANTOR_MPIRUN}")
  add_dependencies(mpi_program_test vantor_mpi vantor_sse)
  gtest_discover_tests(mpi_program_test DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS mpi TIMEOUT 300
                       ENVIRONMENT "${mpi_test_environment}")
elseif(TARGET vantor_mpi)
  message(STATUS "ThreadSanitizer build: the MPI tests are not run")
endif()
