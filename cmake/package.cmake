# The Debian package, made by CPack: `make package`, or
# `cmake --build build --target package`.

set(ORVIN_PACKAGE_MAINTAINER "orvin_csv maintainers <maintainers@users.noreply.c-seed-b1d810bb.example>"
    CACHE STRING "Maintainer field of the Debian package")

find_program(ORVIN_DPKG dpkg)
if(ORVIN_DPKG)
  execute_process(COMMAND ${ORVIN_DPKG} --print-architecture
                  OUTPUT_VARIABLE ORVIN_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT ORVIN_DEB_ARCH)
  set(ORVIN_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The package's version follows the code, as that of the source packages
# (packaging/dist --version: VERSION on its release tag,
# VERSION+gitYYYYMMDDHHMMSS.HASH elsewhere), where the source tree is the top
# of a git work tree; the project's version elsewhere (a tarball). It is the
# version of the last configure (`make package` configures first); the
# program's version line stays the project's.
set(ORVIN_PACKAGE_VERSION ${PROJECT_VERSION})
find_program(ORVIN_GIT git)
if(ORVIN_GIT AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/dist --version
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE ORVIN_GIT_VERSION RESULT_VARIABLE ORVIN_GIT_VERSION_STATUS
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(ORVIN_GIT_VERSION_STATUS EQUAL 0 AND ORVIN_GIT_VERSION MATCHES "^${PROJECT_VERSION}")
    set(ORVIN_PACKAGE_VERSION ${ORVIN_GIT_VERSION})
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvin-csv)
set(CPACK_PACKAGE_VERSION ${ORVIN_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "orvin_csv")
set(CPACK_PACKAGE_CONTACT ${ORVIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert ORVIN ZUV control channel data files into CSV")
set(CPACK_PACKAGE_DESCRIPTION
    "orvin_csv decodes the one-sample binary data files recorded from the control\n"
    "channels of the ORVIN units of the ZUV instrument (temperature, power and\n"
    "temperature set-point) into semicolon-separated CSV: one file on standard\n"
    "output, or a whole directory tree merged into a store of six CSV files.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME orvin-csv)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVIN_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed from the binary by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian's name_version_arch.deb.
set(CPACK_DEBIAN_FILE_NAME orvin-csv_${ORVIN_PACKAGE_VERSION}_${ORVIN_DEB_ARCH}.deb)

# Source packages are made from git, not by CPack.
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
