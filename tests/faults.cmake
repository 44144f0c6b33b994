# Faults found by hand in the block programs, end to end on every program of
# the table.
add_executable(fault_test ${CMAKE_CURRENT_LIST_DIR}/fault_test.cpp)
target_include_directories(fault_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(fault_test PRIVATE vantor_test_support GTest::gtest_main)
add_dependencies(fault_test ${e2e_programs})
gtest_discover_tests(fault_test DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS hostile TIMEOUT 600)
