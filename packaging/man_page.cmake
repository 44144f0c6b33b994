# SPDX-License-Identifier: BSD-3-Clause
# One man page checked and compressed for installation, at build time:
#   cmake -DPAGE=man/x.1 -DOUT=build/man/x.1.gz -DGROFF=groff|"" -DGZIP=gzip
#         -P packaging/man_page.cmake
# Any groff warning or error fails the build (groff itself exits 0 on
# warnings, so its messages are what counts).
if(GROFF)
  execute_process(COMMAND ${GROFF} -ww -z -man ${PAGE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${PAGE}: groff -ww -z -man reports:\n${out}${err}")
  endif()
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${PAGE} OUTPUT_FILE ${OUT}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PAGE}: gzip failed")
endif()
