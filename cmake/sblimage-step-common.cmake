# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Shared by sblimage's CMake functions (at configure time) and by the build
# steps of sblimage_add_image() and sblimage_add_key(), which run as
# `cmake -P` scripts.

# The length in bytes of a key file and of a disable-secure file, in <out>.
function(_sblimage_key_file_size out)
  set(${out} 256 PARENT_SCOPE)
endfunction()

# What an exit status of sblimage means for a run that makes an image of
# <kind> (blocked, encrypted, factory or development), for an error message.
# Status 9 comes only from the blocked and encrypted builds; the factory
# and development builds report their file errors with 255.
function(sblimage_status_meaning out status kind)
  # The texts below are compared with the programs' table of exit statuses
  # by the project's tests.
  # exit-statuses: sblimage by kind
  set(blocked_0 "status 0: The build succeeded.")
  set(factory_0 "status 0: The build succeeded.")
  set(blocked_255 "status 255: The run stopped while reading the command line: help, version, a usage error, a file named to an option that cannot be opened, a key file shorter than 64 bytes. Also every -g run without --no-replace, whether it succeeded or not.")
  set(factory_255 "status 255: The run stopped while reading the command line: help, version, a usage error, a file named to an option that cannot be opened, a key file shorter than 64 bytes. Also every -g run without --no-replace, whether it succeeded or not. The factory or development build could not read sbl_nfc.bin or found it larger than 8192 bytes, could not open its application or its key file, or could not create its output or refused it (one of the run's inputs, or its own standard output or standard error).")
  set(blocked_1 "status 1: The build failed: the header is missing or its version was not set, a read or write error, an input larger than 2114445312 bytes, no memory.")
  set(factory_1 "status 1: The build failed: the header is missing or its version was not set, a read or write error, an input larger than 2114445312 bytes, no memory.")
  set(blocked_9 "status 9: The blocked or encrypted build could not open its input or found it not a regular file, or could not create its output or refused it (one of the run's inputs, or its own standard output or standard error).")
  set(blocked_22 "status 22: The input name of a blocked or encrypted build is empty.")
  # end exit-statuses
  if(kind STREQUAL "factory" OR kind STREQUAL "development")
    set(runs factory)
  else()
    set(runs blocked)
  endif()
  if(DEFINED ${runs}_${status})
    set(text "${${runs}_${status}}")
  else()
    set(text "ended with \"${status}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Reads the step's parameters from the file named by -DARGS=..., written at
# configure time: names of any spelling reach the step without passing
# through a build file's command line. Then fails unless every named
# variable is set.
macro(sblimage_step_parameters)
  if(DEFINED ARGS)
    include("${ARGS}")
  endif()
  sblimage_require_vars(${ARGN})
endmacro()

# Fails unless every named variable was given (with -D or in ARGS).
function(sblimage_require_vars)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: run with -D${var}=... or -DARGS=<parameter file>")
    endif()
  endforeach()
endfunction()

# The length of a regular file in <out>, or -1 when it is missing or not a
# regular file.
function(sblimage_file_length out path)
  if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    file(SIZE "${path}" size)
  else()
    set(size -1)
  endif()
  set(${out} "${size}" PARENT_SCOPE)
endfunction()
