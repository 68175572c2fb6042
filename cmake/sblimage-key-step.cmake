# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Build step of sblimage_add_key(), run as
#   cmake -DNAME=... -DTOOL=... -DINSPECT=... -DKEY=... -DSTAMP=... [-DDEPFILE=...]
#         -P sblimage-key-step.cmake
# Makes KEY and KEY_dis_sec with `sblimage -g KEY` when KEY does not exist;
# never replaces an existing KEY. Touches STAMP when KEY is newer than it,
# and writes DEPFILE, which makes STAMP depend on KEY (so the build runs
# this step again only when KEY changes or goes).
cmake_minimum_required(VERSION 3.21)
include("${CMAKE_CURRENT_LIST_DIR}/sblimage-step-common.cmake")
sblimage_require_vars(NAME TOOL INSPECT KEY STAMP)

set(dis "${KEY}_dis_sec")
set(what "sblimage_add_key(${NAME})")
_sblimage_key_file_size(file_size)

if(EXISTS "${KEY}")
  sblimage_file_length(size "${KEY}")
  if(NOT size EQUAL file_size)
    message(FATAL_ERROR "${what}: ${KEY}: the existing key file is not a regular file of "
      "${file_size} bytes; it is never replaced: remove it to have a new key made")
  endif()
  sblimage_file_length(dis_size "${dis}")
  if(NOT dis_size EQUAL file_size)
    message(WARNING "${what}: ${dis}: the disable-secure file of the existing key is missing "
      "or not ${file_size} bytes; the key is kept, and the disable-secure file is not made again")
  endif()
else()
  cmake_path(GET KEY PARENT_PATH dir)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${TOOL}" -g "${KEY}"
    WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # sblimage -g ends with status 255 also when it succeeded: it succeeded
  # when both files are there, a key file's length, and the checker takes them
  # as a key file and its disable-secure file.
  sblimage_file_length(key_size "${KEY}")
  sblimage_file_length(dis_size "${dis}")
  set(problem "")
  if(NOT (status STREQUAL "255" OR status STREQUAL "0"))
    sblimage_status_meaning(problem "${status}")
    set(problem "${TOOL} -g ${problem}")
  elseif(NOT key_size EQUAL file_size)
    set(problem "${KEY}: not written (${key_size} bytes)")
  elseif(NOT dis_size EQUAL file_size)
    set(problem "${dis}: not written (${dis_size} bytes)")
  else()
    execute_process(COMMAND "${INSPECT}" -q -t key "${KEY}" RESULT_VARIABLE st)
    if(NOT st STREQUAL "0")
      set(problem "${KEY}: sblimage-inspect -t key fails on it (status ${st})")
    else()
      execute_process(COMMAND "${INSPECT}" -q -t disable-secure -k "${KEY}" "${dis}"
        RESULT_VARIABLE st)
      if(NOT st STREQUAL "0")
        set(problem "${dis}: sblimage-inspect -t disable-secure fails on it (status ${st})")
      endif()
    endif()
  endif()
  if(problem)
    # Neither file existed as a key before this run: nothing is lost.
    file(REMOVE "${KEY}" "${dis}")
    string(REPLACE "\r" "" text "${out}${err}")
    message(FATAL_ERROR "${what}: cannot make the key file: ${problem}\n${text}")
  endif()
  message(STATUS "${what}: made the key file ${KEY} and ${dis}")
endif()

if(NOT EXISTS "${STAMP}" OR "${KEY}" IS_NEWER_THAN "${STAMP}")
  cmake_path(GET STAMP PARENT_PATH stamp_dir)
  file(MAKE_DIRECTORY "${stamp_dir}")
  file(TOUCH "${STAMP}")
endif()

if(DEFINED DEPFILE AND NOT DEPFILE STREQUAL "")
  # Make syntax: spaces escaped; the empty rule for KEY lets a build go on
  # (and run this step) when KEY has been removed.
  function(_sblimage_dep_escape out path)
    string(REPLACE " " "\\ " path "${path}")
    string(REPLACE "#" "\\#" path "${path}")
    string(REPLACE "$" "$$" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  endfunction()
  _sblimage_dep_escape(stamp_dep "${STAMP}")
  _sblimage_dep_escape(key_dep "${KEY}")
  file(WRITE "${DEPFILE}" "${stamp_dep}: ${key_dep}\n${key_dep}:\n")
endif()
