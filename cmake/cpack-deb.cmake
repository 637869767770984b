# Read by cpack before it makes the .deb. A package whose Depends could not
# be worked out would install without its libraries, so cpack stops here
# unless the tools that work them out are present: CPack's DEB generator
# finds the programs with `file`, and dpkg-shlibdeps (dpkg-dev) names the
# packages of the libraries they link.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUILTER_FILE_PROGRAM file)
  find_program(QUILTER_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
  set(missing "")
  if(NOT QUILTER_FILE_PROGRAM)
    list(APPEND missing file)
  endif()
  if(NOT QUILTER_SHLIBDEPS_PROGRAM)
    list(APPEND missing dpkg-dev)
  endif()
  if(missing)
    list(JOIN missing " " missing)
    message(FATAL_ERROR "No package made: its dependencies cannot be worked out without the "
                        "package(s) ${missing}. Install them first (as root: apt-get install "
                        "${missing}), then run cpack again.")
  endif()
  if(CPACK_QUILTER_DEB_HOST_ARCH)
    # dpkg-shlibdeps reads the cross libraries for this architecture.
    set(ENV{DEB_HOST_ARCH} ${CPACK_QUILTER_DEB_HOST_ARCH})
  endif()
endif()
