# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the build record at configure time and again at build time.
# The commit of the source tree `source` and whether the tree differs from
# it: "" and null outside git.
function(vantor_git_state source commit_out dirty_out)
  set(commit "")
  set(dirty null)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify -q HEAD
      WORKING_DIRECTORY ${source}
      RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
      # --no-optional-locks: reading the state must not rewrite the index.
      execute_process(
        COMMAND ${GIT_EXECUTABLE} --no-optional-locks status --porcelain -- .
        WORKING_DIRECTORY ${source}
        RESULT_VARIABLE rc OUTPUT_VARIABLE changes ERROR_QUIET)
      if(rc EQUAL 0 AND changes STREQUAL "")
        set(dirty false)
      elseif(rc EQUAL 0)
        set(dirty true)
      endif()
    endif()
  endif()
  set(${commit_out} "${commit}" PARENT_SCOPE)
  set(${dirty_out} "${dirty}" PARENT_SCOPE)
endfunction()

