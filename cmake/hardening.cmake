# Hardening as Debian builds its packages (what dpkg-buildflags and lintian's
# hardening checks ask for): stack protector, fortified libc calls, full
# RELRO with immediate binding (BIND_NOW), and a position-independent
# executable. Applies to every target defined after this file is included.
#
#   ORVIN_HARDEN=ON (default)  all of the above
#   ORVIN_FORTIFY              set here: ON when the build is fortified,
#                              by these rules or by the packager's flags
#                              (the hardening test reads it)
#
# _FORTIFY_SOURCE only works with optimisation, so it is added for the
# optimised build types only, and never when the flags already name it
# (dpkg-buildflags passes -D_FORTIFY_SOURCE=2 in CPPFLAGS, which packagers
# append to CXXFLAGS: defining it twice is a warning, an error with
# ORVIN_WERROR). The sanitizer and fuzz builds leave it out too:
# AddressSanitizer checks memcpy and friends itself, and the fortified
# variants would hide some of those calls from it.

option(ORVIN_HARDEN "Build with stack protector, _FORTIFY_SOURCE, full RELRO with BIND_NOW and PIE" ON)

set(ORVIN_FORTIFY OFF)
if(NOT ORVIN_HARDEN)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)

string(TOUPPER "${CMAKE_BUILD_TYPE}" orvin_build_type)
set(orvin_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${orvin_build_type}}")
set(orvin_optimised_types RELEASE RELWITHDEBINFO MINSIZEREL)
if(ORVIN_SANITIZE OR ORVIN_BUILD_FUZZERS)
  # Left as the flags have it.
elseif(orvin_flags MATCHES "_FORTIFY_SOURCE")
  # The packager's own choice; fortified if it is a level with optimisation.
  if(orvin_flags MATCHES "-D_FORTIFY_SOURCE=[1-9]" AND orvin_flags MATCHES "(^| )-O[1-9sz]?( |$)")
    set(ORVIN_FORTIFY ON)
  endif()
elseif(orvin_build_type IN_LIST orvin_optimised_types)
  # -U first: some compilers (Ubuntu's gcc) predefine it.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  set(ORVIN_FORTIFY ON)
endif()
