# Installation and the Debian package.
#
#   cmake --install build [--prefix P]     (DESTDIR is honoured)
#     P/bin/orvin_csv
#     P/share/man/man1/orvin_csv.1.gz
#     P/share/bash-completion/completions/orvin_csv
#     P/share/doc/orvin-csv/copyright
#   cmake --build build --target package   -> build/orvin_csv_<version>_<arch>.deb

# Debian names the package orvin-csv ('_' is not allowed in package names);
# its documentation folder follows the package name.
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR share/doc/orvin-csv CACHE PATH "Documentation root (DATAROOTDIR/doc/orvin-csv)")
endif()
include(GNUInstallDirs)

install(TARGETS orvin_csv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is kept as roff source and installed gzipped.
set(ORVIN_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/orvin_csv.1)
find_program(ORVIN_GZIP gzip)
if(ORVIN_GZIP)
  set(ORVIN_MAN_PAGE ${PROJECT_BINARY_DIR}/doc/orvin_csv.1.gz)
  add_custom_command(
    OUTPUT ${ORVIN_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ORVIN_MAN_SOURCE} -DOUTPUT=${ORVIN_MAN_PAGE}
            -DGZIP=${ORVIN_GZIP} -P ${CMAKE_CURRENT_LIST_DIR}/gzip-file.cmake
    DEPENDS ${ORVIN_MAN_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/gzip-file.cmake
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(orvin_man ALL DEPENDS ${ORVIN_MAN_PAGE})
else()
  set(ORVIN_MAN_PAGE ${ORVIN_MAN_SOURCE})
endif()
install(FILES ${ORVIN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/orvin_csv.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME orvin_csv)

install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

if(ORVIN_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/install-tests.cmake)
endif()
