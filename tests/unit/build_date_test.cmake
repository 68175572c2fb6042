# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# The build time at the edges of what SOURCE_DATE_EPOCH may be: the first
# and the last second the version line can show, and the values past them,
# which stop the configure step rather than print a wrong or an empty date.
# Usage: cmake -DSOURCE=<source tree> -P build_date_test.cmake
set(cases
  "0|Build time: Jan  1 1970 00:00:00 UTC"
  "0001704412800|Build time: Jan  5 2024 00:00:00 UTC"
  "253402300799|Build time: Dec 31 9999 23:59:59 UTC"
  "253402300800|past the last second of the year"
  "9223372036854775807|past the last second of the year"
  "18446744073709551616|past the last second of the year"
  "-1|not a count of seconds")
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 value)
  list(GET fields 1 want)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${value}
            ${CMAKE_COMMAND} -DPROJECT_SOURCE_DIR=${SOURCE} -P ${SOURCE}/cmake/build-date.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  string(REGEX REPLACE "[ \n]+" " " want "${want}")
  set(wantStatus 0)
  if(want MATCHES "past|not a count")
    set(wantStatus 1)
  endif()
  if((wantStatus EQUAL 0 AND NOT status EQUAL 0) OR (wantStatus EQUAL 1 AND status EQUAL 0))
    message(SEND_ERROR "SOURCE_DATE_EPOCH=${value}: status ${status}, said: ${said}")
    math(EXPR failed "${failed} + 1")
  elseif(NOT said MATCHES "${want}")
    message(SEND_ERROR "SOURCE_DATE_EPOCH=${value}: said \"${said}\", not \"${want}\"")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed EQUAL 0)
  message(STATUS "every SOURCE_DATE_EPOCH case as expected")
endif()
