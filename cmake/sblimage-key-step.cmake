# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Build step of sblimage_add_key(), run on every build as
#   cmake -DARGS=<parameter file> -P sblimage-key-step.cmake
# with these parameters (in ARGS, or each given as -D<name>=...):
#   NAME      the key's target name, for messages
#   TOOL      sblimage; INSPECT sblimage-inspect
#   KEY       the key file; its disable-secure file is KEY_dis_sec
#   CREATE    ON: make the pair when neither file exists
#   STAMP     the stamp the images made with the key depend on
#
# A key is made only with CREATE, only when neither file exists, and only
# with `sblimage --no-replace -g KEY`, which never replaces a file: a pair
# made a moment earlier by another build is taken as it is. A pair that
# exists is checked with sblimage-inspect whenever its contents change.
# STAMP holds the SHA-256 of KEY and is rewritten only when that changes,
# so exactly the images made with the key rebuild, after any change of its
# contents (newer, older or at the same time). The step removes no file:
# half a pair and a key of another length are reported and left as they
# are.
cmake_minimum_required(VERSION 3.21)
include("${CMAKE_CURRENT_LIST_DIR}/sblimage-step-common.cmake")
sblimage_step_parameters(NAME TOOL INSPECT KEY CREATE STAMP)

set(dis "${KEY}_dis_sec")
set(lock "${KEY}.sblimage-lock")
set(what "sblimage_add_key(${NAME})")
_sblimage_key_file_size(file_size)
set(make_by_hand "sblimage --no-replace -g \"${KEY}\"")

# Fails with the arguments joined (each as given: semicolons kept).
function(fail)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 0 ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  message(FATAL_ERROR "${what}: ${text}")
endfunction()

# <out>: "file", "missing" or "other" (a folder, or what cannot be read).
function(state out path)
  if(IS_DIRECTORY "${path}")
    set(s other)
  elseif(EXISTS "${path}")
    set(s file)
  elseif(IS_SYMLINK "${path}")
    set(s other)  # a link to nothing: not a key, and not free to make one
  else()
    set(s missing)
  endif()
  set(${out} ${s} PARENT_SCOPE)
endfunction()

# Sets key_state and dis_state. A run of sblimage that makes the pair
# holds the lock file beside the key and writes the disable-secure file a
# moment before the key file, so half a pair is looked at again, for up to
# two seconds, or ten while the lock file exists (the time sblimage itself
# waits for another run's lock), before it counts as half a pair. A lock
# file left by a stopped run is no matter: the next sblimage takes it.
macro(look)
  state(key_state "${KEY}")
  state(dis_state "${dis}")
  set(settle 0)
  while(NOT key_state STREQUAL dis_state)
    if(settle GREATER_EQUAL 100 OR (settle GREATER_EQUAL 20 AND NOT EXISTS "${lock}"))
      break()
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
    math(EXPR settle "${settle} + 1")
    state(key_state "${KEY}")
    state(dis_state "${dis}")
  endwhile()
endmacro()

look()

if(key_state STREQUAL "missing" AND dis_state STREQUAL "missing")
  if(NOT CREATE)
    fail("the key file ${KEY} does not exist, nor its disable-secure file ${dis}. "
      "The build makes a key only when asked: give sblimage_add_key(${NAME} ...) the option "
      "CREATE, or make the pair once by hand with\n  ${make_by_hand}\n"
      "Keep both files safe and out of version control: every device provisioned with "
      "the key needs them.")
  endif()
  cmake_path(GET KEY PARENT_PATH dir)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${TOOL}" --no-replace -g "${KEY}"
    WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" text "${out}${err}")
  if(status STREQUAL "0")
    message(STATUS "${what}: made the key file ${KEY} and its disable-secure file ${dis}")
  elseif(status STREQUAL "1")
    # A name existed: another build made the pair a moment ago (or is
    # making it). Take what it made, once it is done.
    message(STATUS "${what}: another run made ${KEY} at the same time: taking what it made")
  else()
    look()
    fail("cannot make the key: ${TOOL} --no-replace -g ${KEY} ended with status ${status} "
      "(after it, the key file is ${key_state} and the disable-secure file ${dis_state}; "
      "nothing was removed)\n${text}")
  endif()
  look()
endif()

if(key_state STREQUAL "other")
  fail("${KEY} is not a regular file; a key file is expected there")
elseif(dis_state STREQUAL "other")
  fail("${dis} is not a regular file; the key's disable-secure file is expected there")
elseif(key_state STREQUAL "file" AND dis_state STREQUAL "missing")
  fail("half a key pair: the key file ${KEY} exists, its disable-secure file ${dis} does not. "
    "Restore ${dis} from where the key is kept; it unlocks the devices provisioned with this key, "
    "and no new one can be made for it. The build makes no key while either file exists.")
elseif(key_state STREQUAL "missing" AND dis_state STREQUAL "file")
  fail("half a key pair: the disable-secure file ${dis} exists, the key file ${KEY} does not. "
    "Restore ${KEY} from where the key is kept. If that key is lost, move ${dis} elsewhere and "
    "keep it (it unlocks the devices provisioned with the lost key), then build again to have "
    "a new pair made. The build makes no key while either file exists.")
elseif(key_state STREQUAL "missing")
  fail("${KEY} and ${dis} do not exist: the run of sblimage that was making them at the same "
    "time has not made them. Build again, or make the pair by hand with\n  ${make_by_hand}")
endif()

sblimage_file_length(key_size "${KEY}")
sblimage_file_length(dis_size "${dis}")
if(NOT key_size EQUAL file_size)
  fail("${KEY} is ${key_size} bytes long, not ${file_size}: it is not a key file. It is kept as it is.")
endif()
if(NOT dis_size EQUAL file_size)
  fail("${dis} is ${dis_size} bytes long, not ${file_size}: it is not a disable-secure file. "
    "It is kept as it is.")
endif()

# The pair is checked whenever its contents differ from the pair checked last.
file(SHA256 "${KEY}" key_sum)
file(SHA256 "${dis}" dis_sum)
set(checked_file "${STAMP}.checked")
set(checked "")
if(EXISTS "${checked_file}")
  file(READ "${checked_file}" checked)
endif()
if(NOT checked STREQUAL "${key_sum} ${dis_sum}")
  execute_process(COMMAND "${INSPECT}" -q -t key "${KEY}" RESULT_VARIABLE st)
  if(NOT st STREQUAL "0")
    execute_process(COMMAND "${INSPECT}" -t key "${KEY}" OUTPUT_VARIABLE report ERROR_VARIABLE err)
    fail("${KEY}: sblimage-inspect -t key fails on it (status ${st}); it is kept as it is\n${report}${err}")
  endif()
  execute_process(COMMAND "${INSPECT}" -q -t disable-secure -k "${KEY}" "${dis}" RESULT_VARIABLE st)
  if(NOT st STREQUAL "0")
    execute_process(COMMAND "${INSPECT}" -t disable-secure -k "${KEY}" "${dis}"
      OUTPUT_VARIABLE report ERROR_VARIABLE err)
    fail("${dis}: sblimage-inspect -t disable-secure -k ${KEY} fails on it (status ${st}): "
      "it is not the disable-secure file of this key. Both are kept as they are.\n${report}${err}")
  endif()
  cmake_path(GET STAMP PARENT_PATH stamp_dir)
  file(MAKE_DIRECTORY "${stamp_dir}")
  file(WRITE "${checked_file}" "${key_sum} ${dis_sum}")
endif()

# The stamp changes only with the key's contents: Make and Ninja look at
# its time again after this step, and rebuild the images only when it moved.
set(stamped "")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" stamped)
endif()
if(NOT stamped STREQUAL "${key_sum}\n")
  file(WRITE "${STAMP}.new" "${key_sum}\n")
  file(RENAME "${STAMP}.new" "${STAMP}")
endif()
