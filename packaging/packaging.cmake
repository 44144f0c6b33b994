# SPDX-License-Identifier: BSD-3-Clause
# The build record, the install rules and the Debian package. Included last
# from the top CMakeLists.txt; the parts that list targets run at the end of
# the top directory, so a program defined anywhere in the tree is covered.

# Every program that can be installed, in the order of the installed layout.
set(vantor_programs vantor_sse vantor_split vantor_micro vantor_blas vantor_gen
                    vantor_peak vantor_stream vantor_mpi)
# The targets whose compile flags the build record holds.
set(vantor_flag_targets kernel_scalar kernel_sse kernel_micro vantor_driver)

# A JSON string literal of `value`.
function(vantor_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# `value` made safe inside a generator expression's argument.
function(vantor_genex_quote out value)
  string(REPLACE ">" "$<ANGLE-R>" value "${value}")
  string(REPLACE "," "$<COMMA>" value "${value}")
  string(REPLACE ";" "$<SEMICOLON>" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/git_state.cmake)

# <build>/vantor-build-info.json (<build>/<config>/ with a multi-config
# generator): what this build is, for the results of a sweep. The flags of a
# target are its compile flags as the generated build passes them (FLAGS in
# build.ninja, CXX_FLAGS in flags.make), without the preprocessor definitions
# and include folders.
function(vantor_write_build_info)
  if(CMAKE_CONFIGURATION_TYPES)
    set(output ${PROJECT_BINARY_DIR}/$<CONFIG>/vantor-build-info.json)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(output ${PROJECT_BINARY_DIR}/vantor-build-info.json)
    set(configs ${CMAKE_BUILD_TYPE})
  endif()
  set(config_flags "")
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    if(NOT "${CMAKE_CXX_FLAGS_${upper}}" STREQUAL "")
      vantor_genex_quote(flags "${CMAKE_CXX_FLAGS_${upper}} ")
      string(APPEND config_flags "$<$<CONFIG:${config}>:${flags}>")
    endif()
  endforeach()
  set(base_flags "")
  if(NOT "${CMAKE_CXX_FLAGS}" STREQUAL "")
    vantor_genex_quote(base_flags "${CMAKE_CXX_FLAGS} ")
  endif()

  set(entries "")
  foreach(target IN LISTS vantor_flag_targets)
    if(TARGET ${target})
      set(p "$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>")
      set(standard "$<TARGET_PROPERTY:${target},CXX_STANDARD>")
      set(std "$<$<BOOL:${standard}>:-std=$<IF:$<BOOL:$<TARGET_PROPERTY:${target},CXX_EXTENSIONS>>,gnu,c>++${standard}>")
      set(flags "${base_flags}${config_flags}$<JOIN:${p}, >$<$<AND:$<BOOL:${p}>,$<BOOL:${standard}>>: >${std}")
      list(APPEND entries "\"${target}\": \"${flags}\"")
    endif()
  endforeach()
  list(JOIN entries ",\n    " entries)

  vantor_git_state(${PROJECT_SOURCE_DIR} commit dirty)
  vantor_json_string(version "${PROJECT_VERSION}")
  vantor_json_string(generator "${CMAKE_GENERATOR}")
  vantor_json_string(compiler_id "${CMAKE_CXX_COMPILER_ID}")
  vantor_json_string(compiler_version "${CMAKE_CXX_COMPILER_VERSION}")
  vantor_json_string(compiler_path "${CMAKE_CXX_COMPILER}")
  vantor_json_string(sanitize "${VANTOR_SANITIZE}")
  vantor_json_string(commit "${commit}")
  if(VANTOR_NATIVE)
    set(native true)
  else()
    set(native false)
  endif()
  file(GENERATE OUTPUT ${output} CONTENT "{
  \"schema\": 1,
  \"project_version\": ${version},
  \"build_type\": \"$<CONFIG>\",
  \"generator\": ${generator},
  \"compiler\": {\"id\": ${compiler_id}, \"version\": ${compiler_version}, \"path\": ${compiler_path}},
  \"native\": ${native},
  \"sanitize\": ${sanitize},
  \"commit\": ${commit},
  \"dirty\": ${dirty},
  \"flags\": {
    ${entries}
  }
}
")
  # Commit and dirty again at every build, in parallel with the rest.
  add_custom_target(vantor_build_info ALL
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DINFO=${output}
            -P ${PROJECT_SOURCE_DIR}/packaging/refresh_build_info.cmake
    VERBATIM)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vantor_write_build_info)

# The man pages, man/*.1: checked with groff -ww at every build (any warning
# fails it; skipped, with one line, without groff) and compressed with
# gzip -9n for installation. The block programs share vantor_sse(1).
find_program(VANTOR_GROFF groff)
find_program(VANTOR_GZIP gzip)
if(NOT VANTOR_GROFF)
  message(STATUS "Skipped: the check of the man pages; it needs groff-base")
endif()
set(vantor_man_sources vantor_sse vantor_gen vantor_peak vantor_stream vantor_sweep)
set(vantor_man_links vantor_split vantor_micro vantor_blas vantor_mpi)
set(vantor_man_dir ${PROJECT_BINARY_DIR}/man)
set(man_outputs "")
if(VANTOR_GZIP)
  foreach(page IN LISTS vantor_man_sources)
    set(source ${PROJECT_SOURCE_DIR}/man/${page}.1)
    set(output ${vantor_man_dir}/${page}.1.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${vantor_man_dir}
      COMMAND ${CMAKE_COMMAND} -DPAGE=${source} -DOUT=${output}
              -DGROFF=${VANTOR_GROFF} -DGZIP=${VANTOR_GZIP}
              -P ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/packaging/man_page.cmake
      COMMENT "Checking and compressing man page ${page}(1)" VERBATIM)
    list(APPEND man_outputs ${output})
  endforeach()
  add_custom_target(vantor_man_pages ALL DEPENDS ${man_outputs})
  file(MAKE_DIRECTORY ${vantor_man_dir})
  foreach(link IN LISTS vantor_man_links)
    file(CREATE_LINK vantor_sse.1.gz ${vantor_man_dir}/${link}.1.gz SYMBOLIC)
  endforeach()
else()
  message(STATUS "Skipped: the man pages; they need gzip")
endif()

# Installed layout (cmake --install build --prefix P): the programs in P/bin/,
# the sweep as P/bin/vantor_sweep with its modules in P/lib/vantor/sweeplib/,
# the build record as P/share/vantor/build-info.json, the man pages in
# P/share/man/man1/, the README, the copyright and the changelog in
# P/share/doc/vantor/ and the pages of docs/ with the plots in
# P/share/doc/vantor/docs/.
function(vantor_install_programs)
  foreach(program IN LISTS vantor_programs)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION bin)
      # Its own page, or a symbolic link to the shared one.
      if(VANTOR_GZIP AND (program IN_LIST vantor_man_sources OR
                          program IN_LIST vantor_man_links))
        install(FILES ${vantor_man_dir}/${program}.1.gz
                DESTINATION share/man/man1)
      endif()
    endif()
  endforeach()
  if(VANTOR_GZIP)
    install(FILES ${vantor_man_dir}/vantor_sweep.1.gz
            DESTINATION share/man/man1)
  endif()
  if(CMAKE_CONFIGURATION_TYPES)
    install(FILES ${PROJECT_BINARY_DIR}/$<CONFIG>/vantor-build-info.json
            DESTINATION share/vantor RENAME build-info.json)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/vantor-build-info.json
            DESTINATION share/vantor RENAME build-info.json)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vantor_install_programs)

install(PROGRAMS scripts/sweep DESTINATION bin RENAME vantor_sweep)
file(GLOB sweep_modules CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/scripts/sweeplib/*.py)
list(FILTER sweep_modules EXCLUDE REGEX "/_version\\.py$")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/sweeplib/_version.py CONTENT
"\"\"\"The version of the installed sweep (written by the build).\"\"\"
VERSION = \"${PROJECT_VERSION}\"
")
install(FILES ${sweep_modules} ${PROJECT_BINARY_DIR}/sweeplib/_version.py
        DESTINATION lib/vantor/sweeplib)

# The README and its pages keep their relative links: the pages and the
# plots go to share/doc/vantor/docs/.
file(GLOB doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES README.md packaging/copyright DESTINATION share/doc/vantor)
install(FILES ${doc_pages} DESTINATION share/doc/vantor/docs)
# Debian wants the changelog compressed with gzip -9n (no name, no time stamp).
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^vantor \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with version "
                  "${PROJECT_VERSION}: add an entry for it")
endif()
if(VANTOR_GZIP)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/changelog)
  execute_process(COMMAND ${VANTOR_GZIP} -9 -n -c
                          ${PROJECT_SOURCE_DIR}/packaging/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz
            DESTINATION share/doc/vantor)
  endif()
endif()

# The Debian package: cpack -G DEB in the build folder. The libraries the
# programs link against become dependencies through dpkg-shlibdeps; the
# Python packages of the sweep are listed here.
set(VANTOR_PACKAGE_MAINTAINER "vantor maintainers <vantor@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VENDOR "vantor")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "benchmark for blocked multi-threaded matrix multiplication")
set(CPACK_PACKAGE_DESCRIPTION
"vantor times blocked, multi-threaded single-precision matrix multiplication
on x86-64. vantor_sse multiplies 4 x 4 tiles in SSE vectors, vantor_split runs
a scalar kernel with double-precision multiply-adds; both load A, B and a
reference product from .matrix files, report the difference from the
reference and the milliseconds; vantor_micro computes vantor_sse's bits with a
register-blocked kernel, and vantor_mpi on several processes or machines.
vantor_gen writes the inputs, vantor_blas times OpenBLAS sgemm on them,
vantor_peak and vantor_stream measure the processor's compute peak and the
bandwidth of its caches and memory, and vantor_sweep measures every program
over a range of sizes, thread counts and block widths and plots the results.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, python3-numpy, python3-matplotlib, python3-scipy")
# vantor_mpi and the sweep's --ranks need mpirun; the sweep's
# results-gbench.json is read by Google Benchmark's compare.py.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openmpi-bin")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libbenchmark-tools")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake)
# cpack --config CPackSourceConfig.cmake: the sources, without build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/out/" "__pycache__/"
    "\\\\.pyc$")
include(CPack)
