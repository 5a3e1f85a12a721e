# Installation and the Debian package.
#
#   cmake --install build [--prefix P]     (DESTDIR is honoured)
#     P/bin/orvin_csv
#     P/share/man/man1/orvin_csv.1.gz
#     P/share/bash-completion/completions/orvin_csv
#     P/share/zsh/vendor-completions/_orvin_csv        (ORVIN_ZSH_COMPLETION_DIR)
#     P/share/fish/vendor_completions.d/orvin_csv.fish
#     P/share/doc/orvin-csv/copyright, README.md
#     P/share/doc/orvin-csv/changelog.gz                 (CHANGELOG.md in Debian's form)
#     P/share/doc/orvin-csv/examples/orvin-csv.service, orvin-csv.timer, orvin-csv.cron
#   cmake --build build --target package   -> build/orvin-csv_<version>_<arch>.deb

# Debian names the package orvin-csv ('_' is not allowed in package names);
# its documentation folder follows the package name.
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR share/doc/orvin-csv CACHE PATH "Documentation root (DATAROOTDIR/doc/orvin-csv)")
endif()
include(GNUInstallDirs)

install(TARGETS orvin_csv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog are kept as text and installed gzipped
# as Debian wants them (gzip -9n: the same text always gives the same bytes).
find_program(ORVIN_GZIP gzip)
function(orvin_gzipped source output variable)
  if(ORVIN_GZIP)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output} -DGZIP=${ORVIN_GZIP}
              -P ${PROJECT_SOURCE_DIR}/cmake/gzip-file.cmake
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/gzip-file.cmake
      COMMENT "Compressing ${source}"
      VERBATIM)
    set(${variable} ${output} PARENT_SCOPE)
  else()
    set(${variable} ${source} PARENT_SCOPE)
  endif()
endfunction()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/doc)
orvin_gzipped(${PROJECT_SOURCE_DIR}/doc/orvin_csv.1 ${PROJECT_BINARY_DIR}/doc/orvin_csv.1.gz ORVIN_MAN_PAGE)
add_custom_target(orvin_man ALL DEPENDS ${ORVIN_MAN_PAGE})
install(FILES ${ORVIN_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/orvin_csv.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME orvin_csv)

# Each shell's completion where that shell looks for it. zsh on Debian reads
# share/zsh/vendor-completions under /usr; elsewhere (or under /usr/local)
# site-functions may be the folder to give.
set(ORVIN_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    CACHE PATH "Folder of the zsh completion function _orvin_csv")
install(FILES ${PROJECT_SOURCE_DIR}/completion/_orvin_csv DESTINATION ${ORVIN_ZSH_COMPLETION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/completion/orvin_csv.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/systemd/orvin-csv.service
              ${PROJECT_SOURCE_DIR}/examples/systemd/orvin-csv.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/cron/orvin-csv DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME orvin-csv.cron)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

# CHANGELOG.md in the form Debian wants for the changelog of a native
# package, gzipped.
set(ORVIN_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog)
add_custom_command(
  OUTPUT ${ORVIN_DEBIAN_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${ORVIN_DEBIAN_CHANGELOG}
          -DPACKAGE=${CPACK_DEBIAN_PACKAGE_NAME} -DMAINTAINER=${ORVIN_PACKAGE_MAINTAINER}
          -P ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian-changelog.cmake
  COMMENT "Debian changelog from CHANGELOG.md"
  VERBATIM)
orvin_gzipped(${ORVIN_DEBIAN_CHANGELOG} ${ORVIN_DEBIAN_CHANGELOG}.gz ORVIN_CHANGELOG)
add_custom_target(orvin_changelog ALL DEPENDS ${ORVIN_CHANGELOG})
install(FILES ${ORVIN_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(ORVIN_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/install-tests.cmake)
endif()
