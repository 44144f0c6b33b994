# SPDX-License-Identifier: BSD-3-Clause
# The kernels' products as digests (product_digest, in every tree). In a tree
# configured with VANTOR_BASELINE_BUILD (the native preset: kernels tuned for
# this processor), the test native_matches_baseline runs this tree's
# product_digest and the baseline tree's and requires the same bits.
add_executable(product_digest ${CMAKE_CURRENT_LIST_DIR}/product_digest.cpp)
target_link_libraries(product_digest PRIVATE vantor_test_support kernel_scalar
                                             kernel_sse)
set(VANTOR_BASELINE_BUILD "" CACHE PATH
    "A baseline build tree whose kernel products this tree must equal")
if(VANTOR_BASELINE_BUILD)
  add_test(NAME native_matches_baseline
    COMMAND ${CMAKE_COMMAND}
            -DTUNED=$<TARGET_FILE:product_digest>
            -DBASELINE=${VANTOR_BASELINE_BUILD}/tests/product_digest
            -P ${CMAKE_CURRENT_LIST_DIR}/native/compare_digests.cmake)
  set_tests_properties(native_matches_baseline PROPERTIES LABELS native)
endif()
