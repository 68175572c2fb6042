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
  if(status STREQUAL "0")
    set(text "status 0: success")
  elseif(status STREQUAL "1")
    set(text "status 1: the build failed (header missing or version not set, a read or write error)")
  elseif(status STREQUAL "255" AND (kind STREQUAL "factory" OR kind STREQUAL "development"))
    set(text "status 255: a usage error, a key file that cannot be opened or is too short, "
      "or sbl_nfc.bin, the application or the key file cannot be read, or the output cannot be created")
  elseif(status STREQUAL "255")
    set(text "status 255: a usage error, or a key file that cannot be opened or is too short")
  elseif(status STREQUAL "9" AND (kind STREQUAL "blocked" OR kind STREQUAL "encrypted"))
    set(text "status 9: the input cannot be opened or the output cannot be created")
  elseif(status STREQUAL "22")
    set(text "status 22: an empty input name")
  else()
    set(text "ended with \"${status}\"")
  endif()
  string(JOIN "" text ${text})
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
