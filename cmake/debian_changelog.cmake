# Writes the Debian changelog of the native package from CHANGELOG.md, whose
# first section must be VERSION: one entry for each "## X.Y.Z (YYYY-MM-DD
# HH:MM UTC)" section, its "- " items as the entry's items.
#
#   cmake -DCHANGELOG=CHANGELOG.md -DSETTINGS=settings.cmake -DOUTPUT=changelog
#         -P debian_changelog.cmake
#
# SETTINGS sets PACKAGE, VERSION and MAINTAINER ("Name <address>").
include(${SETTINGS})

# Day of the week (0 = Sunday) by Sakamoto's method.
function(day_of_week year month day result)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(${result} ${weekday} PARENT_SCOPE)
endfunction()

# "YYYY-MM-DD HH:MM UTC" as RFC 2822 wants it.
function(rfc2822_date stamp result)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]) ([0-9][0-9]:[0-9][0-9]) UTC$"
    matched "${stamp}")
  if(NOT matched)
    message(FATAL_ERROR "${CHANGELOG}: not a date and time: ${stamp}")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(time ${CMAKE_MATCH_4})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  day_of_week(${year} ${month} ${day} weekday)
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${weekday} day_name)
  math(EXPR month_index "${month} - 1")
  list(GET months ${month_index} month_name)
  if(day LESS 10)
    set(day "0${day}")
  endif()
  set(${result} "${day_name}, ${day} ${month_name} ${year} ${time}:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS "${CHANGELOG}" lines)
set(text "")
set(trailer "")
set(first_version "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) \\((.*)\\)$")
    set(version ${CMAKE_MATCH_1})
    rfc2822_date(${CMAKE_MATCH_2} date)
    if(first_version STREQUAL "")
      set(first_version ${version})
    endif()
    string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
  elseif(line MATCHES "^- (.*)$")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$" AND NOT first_version STREQUAL "")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(NOT first_version STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the first section is ${first_version}, the project is ${VERSION}")
endif()
string(APPEND text "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
