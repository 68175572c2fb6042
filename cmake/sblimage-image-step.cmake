# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Build step of sblimage_add_image(), run as
#   cmake -DARGS=<parameter file> -P sblimage-image-step.cmake
# (or with each parameter given as -D<name>=...):
#   NAME      the image's target name, for messages
#   TOOL      sblimage; INSPECT sblimage-inspect; OBJCOPY objcopy
#   INPUT     the application: a raw image, or an ELF when ELF is ON
#   OUTPUT    the image; HEX its Intel HEX copy (empty: none) at HEX_ADDRESS
#   KIND      blocked, encrypted, factory or development; OPTION its option
#   KEY       the key file (empty for blocked); SBL the SBL (factory, development)
#   WORKDIR   the image's private working directory
#   VERIFY    ON: check the image with sblimage-inspect before it is kept,
#             and that its HEX copy holds the same bytes at HEX_ADDRESS
#
# The old OUTPUT and HEX are removed first. The image is built, checked and
# converted in WORKDIR (mode 0700), and only then moved to OUTPUT and HEX,
# so a failed step leaves neither.
cmake_minimum_required(VERSION 3.21)
include("${CMAKE_CURRENT_LIST_DIR}/sblimage-step-common.cmake")
sblimage_step_parameters(NAME TOOL INSPECT OBJCOPY INPUT ELF OUTPUT HEX HEX_ADDRESS KIND OPTION KEY
                      SBL WORKDIR VERIFY)

set(what "sblimage_add_image(${NAME})")

# Stale from here on: a failure must not leave the previous image behind.
file(REMOVE "${OUTPUT}")
if(HEX)
  file(REMOVE "${HEX}")
endif()

# Fails with the arguments joined (each as given: semicolons kept).
function(fail)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 0 ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  message(FATAL_ERROR "${what}: ${text}")
endfunction()

# Runs a command, fails with its output and what its status means.
function(run label)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORKDIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    if(label STREQUAL "sblimage")
      sblimage_status_meaning(meaning "${status}" "${KIND}")
    else()
      set(meaning "status ${status}")
    endif()
    string(JOIN " " cmd ${ARGN})
    string(REPLACE "\r" "" text "${out}${err}")
    fail("${cmd}: ${meaning}\n${text}")
  endif()
endfunction()

# A fresh private working directory: sblimage reads sbl_nfc.bin from its
# working directory, so every image has its own.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
file(CHMOD "${WORKDIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  fail("${INPUT}: the input does not exist or is not a file")
endif()
set(app "${INPUT}")
if(ELF)
  set(app "${WORKDIR}/app.bin")
  run(objcopy "${OBJCOPY}" -O binary "${INPUT}" "${app}")
  sblimage_file_length(size "${app}")
  if(size LESS_EQUAL 0)
    fail("${OBJCOPY} -O binary ${INPUT}: wrote no bytes (no loadable sections?)")
  endif()
endif()

set(key_material OFF)
set(args "")
if(KIND STREQUAL "blocked")
elseif(KIND STREQUAL "encrypted")
  set(args "${OPTION}" "${KEY}")
elseif(KIND STREQUAL "factory" OR KIND STREQUAL "development")
  # With a key file of another length the tool would quietly build an image
  # without key material.
  sblimage_file_length(size "${KEY}")
  _sblimage_key_file_size(key_size)
  if(NOT size EQUAL key_size)
    fail("${KEY}: the ${KIND} key file is missing or not ${key_size} bytes long")
  endif()
  if(NOT EXISTS "${SBL}" OR IS_DIRECTORY "${SBL}")
    fail("${SBL}: the SBL does not exist or is not a file")
  endif()
  file(COPY_FILE "${SBL}" "${WORKDIR}/sbl_nfc.bin" RESULT copied)
  if(NOT copied STREQUAL "0")
    fail("${SBL}: cannot copy to ${WORKDIR}/sbl_nfc.bin: ${copied}")
  endif()
  set(key_material ON)
  set(args "${OPTION}" "${KEY}")
else()
  fail("unknown image kind ${KIND}")
endif()

cmake_path(GET OUTPUT FILENAME out_name)
set(tmp "${WORKDIR}/${out_name}.tmp")
run(sblimage "${TOOL}" ${args} "${app}" "${tmp}")
sblimage_file_length(size "${tmp}")
if(size LESS_EQUAL 0)
  fail("${TOOL} ended with status 0 but wrote no image to ${tmp}")
endif()
if(key_material)
  file(CHMOD "${tmp}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

if(VERIFY)
  set(check -q -t "${KIND}")
  if(KEY)
    list(APPEND check -k "${KEY}")
  endif()
  execute_process(COMMAND "${INSPECT}" ${check} "${tmp}" RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    # The report says which check failed (it never shows key material).
    list(REMOVE_ITEM check -q)
    execute_process(COMMAND "${INSPECT}" ${check} "${tmp}"
      OUTPUT_VARIABLE report ERROR_VARIABLE err)
    fail("${OUTPUT}: sblimage-inspect -t ${KIND} fails on the image (status ${status}); "
      "it is not kept\n${report}${err}")
  endif()
endif()

if(HEX)
  set(tmp_hex "${WORKDIR}/${out_name}.hex.tmp")
  run(objcopy "${OBJCOPY}" -I binary -O ihex --change-addresses "${HEX_ADDRESS}" "${tmp}" "${tmp_hex}")
  sblimage_file_length(size "${tmp_hex}")
  if(size LESS_EQUAL 0)
    fail("${OBJCOPY} wrote no HEX copy to ${tmp_hex}")
  endif()
  if(key_material)
    file(CHMOD "${tmp_hex}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(VERIFY)
    # The copy's bytes, not merely its kind: the image's, at its address.
    set(check -q -t "${KIND}")
    if(KEY)
      list(APPEND check -k "${KEY}")
    endif()
    list(APPEND check "--against=${tmp}" "--at=${HEX_ADDRESS}" "${tmp_hex}")
    execute_process(COMMAND "${INSPECT}" ${check} RESULT_VARIABLE status)
    if(NOT status STREQUAL "0")
      list(REMOVE_ITEM check -q)
      execute_process(COMMAND "${INSPECT}" ${check} OUTPUT_VARIABLE report ERROR_VARIABLE err)
      fail("${HEX}: the HEX copy does not hold the image's bytes at ${HEX_ADDRESS} "
        "(sblimage-inspect --against, status ${status}); neither is kept\n${report}${err}")
    endif()
  endif()
endif()

# Moves src to dst: a rename, or across file systems a copy beside dst
# renamed into place.
function(move src dst)
  file(RENAME "${src}" "${dst}" RESULT moved)
  if(moved STREQUAL "0")
    return()
  endif()
  file(COPY_FILE "${src}" "${dst}.part" RESULT copied)
  if(copied STREQUAL "0" AND key_material)
    file(CHMOD "${dst}.part" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(copied STREQUAL "0")
    file(RENAME "${dst}.part" "${dst}" RESULT moved)
  else()
    set(moved "${copied}")
  endif()
  if(NOT moved STREQUAL "0")
    file(REMOVE "${dst}.part" "${OUTPUT}")
    if(HEX)
      file(REMOVE "${HEX}")
    endif()
    fail("cannot move ${src} to ${dst}: ${moved}")
  endif()
endfunction()

cmake_path(GET OUTPUT PARENT_PATH out_dir)
file(MAKE_DIRECTORY "${out_dir}")
if(HEX)
  cmake_path(GET HEX PARENT_PATH hex_dir)
  file(MAKE_DIRECTORY "${hex_dir}")
  move("${tmp_hex}" "${HEX}")
endif()
move("${tmp}" "${OUTPUT}")
