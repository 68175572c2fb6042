# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Shared by the build steps of sblimage_add_image() and sblimage_add_key(),
# which run as `cmake -P` scripts.

# The length in bytes of a key file and of a disable-secure file, in <out>.
function(_sblimage_key_file_size out)
  set(${out} 256 PARENT_SCOPE)
endfunction()

# What an exit status of sblimage means, for an error message.
function(sblimage_status_meaning out status)
  if(status STREQUAL "0")
    set(text "status 0: success")
  elseif(status STREQUAL "255")
    set(text "status 255: a usage error, or a file or key refused while reading the command line")
  elseif(status STREQUAL "1")
    set(text "status 1: the build failed")
  elseif(status STREQUAL "9")
    set(text "status 9: the input cannot be opened or the output cannot be created")
  elseif(status STREQUAL "22")
    set(text "status 22: an empty input name")
  else()
    set(text "ended with \"${status}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fails unless every named variable was given with -D.
function(sblimage_require_vars)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: run with -D${var}=...")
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
