# cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=name -DMAINTAINER="Name <mail>"
#       -P debian-changelog.cmake
#
# Writes the Debian form of CHANGELOG.md (Keep a Changelog), which Debian
# wants as the changelog of a native package: each released "## [VERSION] -
# YYYY-MM-DD" section becomes one entry, its text and "### Kind" headings
# become "*" items, its "- item" lines items under them. For example
#
#   ## [0.1.0] - 2026-12-20          orvin-csv (0.1.0) unstable; urgency=medium
#   ### Added                          * Added:
#   - File mode: prints the ...          - File mode: prints the ...
#                                     -- Maint <m@x>  Sun, 20 Dec 2026 00:00:00 +0000
#
# The date of an entry is its section's date, so the output depends on the
# text alone. "## [Unreleased]" is left out.

file(STRINGS ${INPUT} lines ENCODING UTF-8)

# Day of the week (Sakamoto's method), as RFC 2822 dates name it.
function(weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR w "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${w} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

set(text "")
set(entry_trailer "")
set(in_entry OFF)
set(item_indent "  ")
foreach(line IN LISTS lines)
  if(line MATCHES "^## \\[([^]]+)\\] - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])")
    string(APPEND text "${entry_trailer}")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    weekday(${year} ${month} ${day} wday)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    math(EXPR month_index "${month} - 1")
    list(GET months ${month_index} month_name)
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(entry_trailer "\n -- ${MAINTAINER}  ${wday}, ${CMAKE_MATCH_4} ${month_name} ${year} 00:00:00 +0000\n\n")
    set(in_entry ON)
    set(item_indent "  ")
  elseif(line MATCHES "^## ")
    set(in_entry OFF)
  elseif(NOT in_entry OR line STREQUAL "")
    continue()
  elseif(line MATCHES "^### (.*)")
    string(APPEND text "  * ${CMAKE_MATCH_1}:\n")
    set(item_indent "    ")
  elseif(line MATCHES "^- (.*)")
    string(APPEND text "${item_indent}- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)")
    string(APPEND text "${item_indent}  ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND text "  * ${line}\n")
  endif()
endforeach()
string(APPEND text "${entry_trailer}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
