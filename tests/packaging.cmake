# SPDX-License-Identifier: BSD-3-Clause
# The build itself: a minimal machine's build, the install into a prefix and
# the Debian package (scripts in packaging/, each run on this build tree).
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR}/packaging)
set(packaging_work ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# A scratch tree configured with every optional part hidden (LABELS build).
if(CMAKE_CONFIGURATION_TYPES)
  set(minimal_generator "Unix Makefiles")
else()
  set(minimal_generator "${CMAKE_GENERATOR}")
endif()
add_test(NAME build_minimal
  COMMAND bash ${packaging_dir}/minimal_build.sh ${PROJECT_SOURCE_DIR}
          ${packaging_work}/minimal "${minimal_generator}" ${CMAKE_CXX_COMPILER})
set_tests_properties(build_minimal PROPERTIES LABELS build TIMEOUT 900)

# vantor-build-info.json against the generated build files and the cache.
if(NOT CMAKE_CONFIGURATION_TYPES)
  add_test(NAME build_info
    COMMAND python3 ${packaging_dir}/build_info_test.py ${PROJECT_BINARY_DIR}
            ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  set_tests_properties(build_info PROPERTIES LABELS build TIMEOUT 60)
endif()
add_test(NAME build_state
  COMMAND bash ${packaging_dir}/build_state_test.sh ${PROJECT_SOURCE_DIR}
          ${packaging_work}/state)
set_tests_properties(build_state PROPERTIES
  LABELS build TIMEOUT 60 SKIP_RETURN_CODE 77)

# The README as a front page linking every page of docs/, and every relative
# link of the pages leading somewhere (LABELS docs).
add_test(NAME docs_links
  COMMAND python3 ${packaging_dir}/docs_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_links PROPERTIES LABELS docs TIMEOUT 60)
# The man pages clean under groff -ww and man --warnings, and listing every
# option of the programs' --help (LABELS docs).
add_test(NAME man_pages
  COMMAND python3 ${packaging_dir}/man_test.py ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR})
set_tests_properties(man_pages PROPERTIES
  LABELS docs TIMEOUT 120 SKIP_RETURN_CODE 77)

# cmake --install into a fresh prefix, then the installed programs and the
# installed sweep run from there (LABELS install).
add_test(NAME install_programs
  COMMAND bash ${packaging_dir}/install_test.sh ${PROJECT_BINARY_DIR}
          ${packaging_work}/install ${PROJECT_VERSION} $<CONFIG>)
add_test(NAME install_sweep
  COMMAND bash ${packaging_dir}/install_sweep_test.sh ${PROJECT_BINARY_DIR}
          ${packaging_work}/install-sweep $<CONFIG>)
set_tests_properties(install_programs install_sweep PROPERTIES
  LABELS install TIMEOUT 600)

# cpack -G DEB, unpacked and run, and lintian on it (LABELS package). A
# sanitizer build is not a package anyone ships.
if(NOT VANTOR_SANITIZE)
  add_test(NAME package_deb
    COMMAND bash ${packaging_dir}/package_test.sh ${PROJECT_BINARY_DIR}
            ${packaging_work}/deb ${PROJECT_VERSION} $<CONFIG>)
  set_tests_properties(package_deb PROPERTIES
    LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)
  # apt-get install of the package in a Debian 12 chroot, used by a normal
  # user, then removed (LABELS package). The chroot is made once and kept
  # beside the build trees of build/ (VANTOR_CHROOT_CACHE elsewhere).
  get_filename_component(build_parent ${PROJECT_BINARY_DIR} DIRECTORY)
  get_filename_component(build_parent_name ${build_parent} NAME)
  if(build_parent_name STREQUAL "build")
    set(chroot_cache ${build_parent}/debian12-chroot)
  else()
    set(chroot_cache ${PROJECT_BINARY_DIR}/debian12-chroot)
  endif()
  add_test(NAME package_chroot
    COMMAND bash ${packaging_dir}/chroot_test.sh ${PROJECT_BINARY_DIR}
            ${packaging_work}/chroot ${PROJECT_VERSION} $<CONFIG> ${chroot_cache})
  set_tests_properties(package_chroot PROPERTIES
    LABELS package TIMEOUT 1800 SKIP_RETURN_CODE 77)
endif()
