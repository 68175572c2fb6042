# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# The date and time that `sblimage -v` prints as its build time, in UTC and
# in the layout of the compiler's __DATE__ and __TIME__ ("Dec  4 2026",
# "21:07:09"), chosen so that two builds of one commit print the same line:
#   1. SOURCE_DATE_EPOCH, when the environment sets it (0 .. 253402300799,
#      the last second of 9999; any other value stops the configure step);
#   2. otherwise the date of the last commit, in a git checkout;
#   3. otherwise (a source tree outside git) the clock at configure time.
# Sets SBLIMAGE_BUILD_EPOCH (seconds), SBLIMAGE_BUILD_DATE and
# SBLIMAGE_BUILD_TIME, and SBLIMAGE_BUILD_EPOCH_FROM (which of the three).
# A new commit configures again (the checkout's HEAD and its log are
# configure dependencies); a changed SOURCE_DATE_EPOCH needs a new configure.

set(SBLIMAGE_BUILD_EPOCH "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a count of seconds")
  endif()
  # The version line's year has four digits: 0 (1970) up to the last second
  # of 9999. Compared as text of at most 12 digits, never as a number that
  # could overflow.
  string(REGEX REPLACE "^0+([0-9])" "\\1" _sblimage_sde "$ENV{SOURCE_DATE_EPOCH}")
  string(LENGTH "${_sblimage_sde}" _sblimage_sde_len)
  if(_sblimage_sde_len GREATER 12 OR
     (_sblimage_sde_len EQUAL 12 AND _sblimage_sde STRGREATER "253402300799"))
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is $ENV{SOURCE_DATE_EPOCH}, past the last second of the "
                        "year 9999 (253402300799), the last the version line can show")
  endif()
  set(SBLIMAGE_BUILD_EPOCH "${_sblimage_sde}")
  set(SBLIMAGE_BUILD_EPOCH_FROM "SOURCE_DATE_EPOCH")
endif()

if(SBLIMAGE_BUILD_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_EXECUTABLE)
    # The last commit that touched this source tree: the same as the
    # checkout's last commit, unless the tree lies inside another project's.
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct -- .
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      RESULT_VARIABLE _sblimage_git_status OUTPUT_VARIABLE _sblimage_git_out
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_sblimage_git_status EQUAL 0 AND _sblimage_git_out MATCHES "^[0-9]+$")
      set(SBLIMAGE_BUILD_EPOCH "${_sblimage_git_out}")
      set(SBLIMAGE_BUILD_EPOCH_FROM "the last commit")
      foreach(_sblimage_what HEAD logs/HEAD)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${_sblimage_what}
          WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
          OUTPUT_VARIABLE _sblimage_path ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(_sblimage_path)
          if(NOT IS_ABSOLUTE "${_sblimage_path}")
            set(_sblimage_path "${PROJECT_SOURCE_DIR}/${_sblimage_path}")
          endif()
          if(EXISTS "${_sblimage_path}")
            set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                         "${_sblimage_path}")
          endif()
        endif()
      endforeach()
    endif()
  endif()
endif()

if(SBLIMAGE_BUILD_EPOCH STREQUAL "")
  string(TIMESTAMP SBLIMAGE_BUILD_EPOCH "%s" UTC)
  set(SBLIMAGE_BUILD_EPOCH_FROM "the clock")
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set: set it for
# the two calls, then put back what the environment had.
set(_sblimage_had_sde "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${SBLIMAGE_BUILD_EPOCH}")
string(TIMESTAMP _sblimage_month "%b" UTC)
string(TIMESTAMP _sblimage_day "%d" UTC)
string(TIMESTAMP _sblimage_year "%Y" UTC)
string(TIMESTAMP SBLIMAGE_BUILD_TIME "%H:%M:%S" UTC)
if(_sblimage_had_sde STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${_sblimage_had_sde}")
endif()
# __DATE__ pads the day with a space, not a zero.
string(REGEX REPLACE "^0" " " _sblimage_day "${_sblimage_day}")
set(SBLIMAGE_BUILD_DATE "${_sblimage_month} ${_sblimage_day} ${_sblimage_year}")
message(STATUS "Build time: ${SBLIMAGE_BUILD_DATE} ${SBLIMAGE_BUILD_TIME} UTC, from ${SBLIMAGE_BUILD_EPOCH_FROM}")

unset(_sblimage_had_sde)
unset(_sblimage_month)
unset(_sblimage_day)
unset(_sblimage_year)
unset(_sblimage_git_out)
unset(_sblimage_git_status)
unset(_sblimage_path)
unset(_sblimage_sde)
unset(_sblimage_sde_len)
