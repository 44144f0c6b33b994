# SPDX-License-Identifier: BSD-3-Clause
# Brings the commit and dirty fields of a build record up to date at build
# time: sources edited or committed since the configure are built from a tree
# the configure did not see.
#   cmake -DSOURCE=<source dir> -DINFO=<vantor-build-info.json> -P refresh_build_info.cmake
include(${CMAKE_CURRENT_LIST_DIR}/git_state.cmake)
if(NOT EXISTS "${INFO}")
  return()
endif()
file(READ "${INFO}" old)
vantor_git_state("${SOURCE}" commit dirty)
string(REGEX REPLACE "\n  \"commit\": [^\n]*\n" "\n  \"commit\": \"${commit}\",\n"
       new "${old}")
string(REGEX REPLACE "\n  \"dirty\": [^\n]*\n" "\n  \"dirty\": ${dirty},\n"
       new "${new}")
if(NOT new STREQUAL old)
  # Whole or not at all: a reader never sees half a file.
  file(WRITE "${INFO}.tmp" "${new}")
  file(RENAME "${INFO}.tmp" "${INFO}")
endif()
