# SPDX-License-Identifier: BSD-3-Clause
# Read by cpack before it makes each package. The Debian package's library
# dependencies come from dpkg-shlibdeps; without it CPack would make a package
# that installs cleanly and whose programs then miss their libraries, so the
# package is refused instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(vantor_shlibdeps dpkg-shlibdeps NO_CACHE NO_DEFAULT_PATH
               PATHS ENV PATH)
  if(NOT vantor_shlibdeps)
    message(FATAL_ERROR "dpkg-shlibdeps not found: the package's library "
                        "dependencies cannot be derived (install dpkg-dev)")
  endif()
endif()
